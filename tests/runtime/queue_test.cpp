/*
 * Drives zp_queue, a bounded ring of pointers, through its C functions and checks both the order
 * of pops and the raw slot where an item lies. The scripted items are addresses inside gLetters,
 * so the slots can be printed as a string and compared with a literal. run() plays a script of
 * pushes, pops and tops, then layout() and headSlot() read the state back, so a whole case fits in
 * one row of a table. The concurrent test stores small integers cast to pointers instead and
 * counts how often each comes out.
 */
#include "zephane/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Items are the addresses of letters, so a slot's content prints as the letter.
char gLetters[] = "abcdefghijklmnopqrstuvwxyz";
// Needs 'a' to 'z', since other characters would index outside the letters. Equal letters give the
// same address, which is what matchSame compares.
void* item(char c) { return &gLetters[c - 'a']; }
// Reads through the pointer, so it suits items made by item() and not the integers or malloc
// blocks other tests store.
char letter(void* p) { return p ? *static_cast<char*>(p) : '-'; }

bool matchAny(void*, const void*) { return true; }
// Compares addresses, not the letters they point to.
bool matchSame(void* item, const void* key) { return item == key; }

// Every slot as index() sees it: a letter, or '.' for a slot that is not occupied.
std::string layout(zp_queue* q, int capacity) {
  std::string out;
  for (int slot = 0; slot < capacity; ++slot) {
    // A stored NULL would print as '.' too, so the scripts push letters only.
    void* p = zp_queue_index(q, slot);
    out.push_back(p ? letter(p) : '.');
  }
  return out;
}

// The head slot, as find() reports the slot of the first item.
int headSlot(zp_queue* q) { return zp_queue_find(q, nullptr, matchAny, nullptr); }

// Runs "B:a" (push back, succeeds), "B!a" (refused), "F:a"/"F!a" (front), "P:a" (pop gives a),
// "P:-" (pop gives NULL) and "T3" (top of slot 3); returns the first mismatch, or "".
std::string run(zp_queue* q, const std::string& script) {
  std::istringstream in(script);
  std::string op;
  // Operations are separated by blanks and read by position: op[0] is the action, op[1] the
  // expected outcome of a push, op[2] the letter.
  while (in >> op) {
    if (op[0] == 'B' || op[0] == 'F') {
      bool want = op[1] == ':';
      bool got = op[0] == 'B' ? zp_queue_push_back(q, item(op[2]))
                              : zp_queue_push_front(q, item(op[2]));
      // Stops here, so the rest of the script is not played and the queue keeps the state it had
      // at the mismatch.
      if (got != want) return op + " returned " + (got ? "true" : "false");
    } else if (op[0] == 'P') {
      char got = letter(zp_queue_pop(q));
      if (got != op[2]) return op + " gave " + got;
    } else if (op[0] == 'T') {
      // The number starts right after the T and may be negative or too large: "T-1" passes -1 and
      // "T99" passes 99. Top's effect is judged from the layout afterwards.
      zp_queue_top(q, std::atoi(op.c_str() + 1));
    }
  }
  return "";
}

TEST(QueueTest, SlotsAfterWrapTopAndPushes) {
  struct Case {
    const char* name;
    int capacity;
    const char* script;
    const char* layout;  // after the script
    int head;            // after the script (-1: empty)
    const char* order;   // what pops give afterwards
  };
  // For "top across the wrap, third of five", d stays in slot 3 after three pops, and e, f, g, h
  // fill slots 4, 0, 1, 2. T0 picks f, the third item: it moves to head slot 3, d and e shift to 4
  // and 0, and g and h stay, giving "eghfd" and the order f d e g h.
  const Case cases[] = {
      {"full queue refuses, fourth lands in slot 0", 3, "B:a B:b B:c B!d P:a B:d", "dbc", 1, "bcd"},
      {"push_front on a new queue: slot 0, then the last slot", 4, "F:a F:b", "a..b", 3, "ba"},
      {"full from the front", 2, "F:a F:b F!c B!c", "ab", 1, "ba"},
      {"last item leaving keeps its slot for the next push", 4, "B:a B:b B:c P:a P:b P:c B:d",
       "..d.", 2, "d"},
      {"push_front after emptying lands on the kept slot", 4, "B:a B:b P:a P:b F:c F:d",
       "dc..", 0, "dc"},
      {"wrapped index: head 3, tail 1", 5, "B:a B:b B:c B:d P:a P:b P:c B:e B:f B:g", "fg.de", 3,
       "defg"},
      {"top of the third of five", 5, "B:a B:b B:c B:d B:e T2", "cabde", 0, "cabde"},
      {"top of the last", 5, "B:a B:b B:c T2", "cab..", 0, "cab"},
      {"top across the wrap, third of five", 5,
       "B:a B:b B:c B:d P:a P:b P:c B:e B:f B:g B:h T0", "eghfd", 3, "fdegh"},
      {"top across the wrap, last of five", 5, "B:a B:b B:c B:d P:a P:b P:c B:e B:f B:g B:h T2",
       "efghd", 3, "hdefg"},
      {"top from the first slot past the wrap", 5, "B:a B:b B:c P:a P:b B:d B:e B:f B:g T0",
       "egfcd", 2, "fcdeg"},
      {"top past the wrap when head is the last slot", 4, "B:a B:b B:c B:d P:a P:b P:c B:e B:f T1",
       "de.f", 3, "fde"},
      {"top of the head slot changes nothing", 4, "B:a B:b B:c T0", "abc.", 0, "abc"},
      {"top of an empty slot changes nothing", 4, "B:a B:b T3 T2 T-1 T4 T99", "ab..", 0, "ab"},
      {"top of a wrapped queue's gap changes nothing", 5,
       "B:a B:b B:c B:d P:a P:b P:c B:e B:f B:g T2", "fg.de", 3, "defg"},
      {"top on an emptied queue changes nothing", 3, "B:a B:b P:a P:b T1 T0", "...", -1, ""},
      {"capacity 1", 1, "B:a B!b T0 P:a P:- B:b", "b", 0, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_queue* q = zp_queue_create(c.capacity);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ("", run(q, c.script));
    EXPECT_EQ(c.layout, layout(q, c.capacity));
    EXPECT_EQ(c.head, headSlot(q));
    std::string order;
    // Draining comes last because it destroys the state that layout() and headSlot() read. Before
    // each pop, get must agree with the item in the head slot.
    while (!zp_queue_is_empty(q)) {
      EXPECT_EQ(zp_queue_get(q), zp_queue_index(q, headSlot(q)));
      order.push_back(letter(zp_queue_pop(q)));
    }
    EXPECT_EQ(c.order, order);
    EXPECT_EQ(nullptr, zp_queue_pop(q));
    EXPECT_EQ(nullptr, zp_queue_get(q));
    zp_queue_destroy(q);
  }
}

TEST(QueueTest, FindAnswersRawSlots) {
  zp_queue* q = zp_queue_create(4);
  ASSERT_EQ("", run(q, "B:a B:b B:c P:a P:b B:d B:e B:f"));  // slots: e f c d, head 2
  void* out = item('z');
  // The answer is the slot in the ring, not the distance from the head: f is the fourth item from
  // head 2 but lies in slot 1.
  EXPECT_EQ(1, zp_queue_find(q, item('f'), matchSame, &out));
  EXPECT_EQ(item('f'), out);
  EXPECT_EQ(3, zp_queue_find(q, item('d'), matchSame, nullptr));
  EXPECT_EQ(2, zp_queue_find(q, item('c'), matchSame, &out));
  EXPECT_EQ(item('c'), out);

  // Out starts as a valid item, so finding NULL in it afterwards proves that a failed search
  // overwrites it.
  out = item('z');
  EXPECT_EQ(-1, zp_queue_find(q, item('a'), matchSame, &out));
  EXPECT_EQ(nullptr, out);
  out = item('z');
  // Item c is still queued here, so -1 comes from the missing match function and not from a
  // missing item.
  EXPECT_EQ(-1, zp_queue_find(q, item('c'), nullptr, &out));
  EXPECT_EQ(nullptr, out);

  // A popped item still lies in its slot, but no longer counts.
  ASSERT_EQ("", run(q, "P:c"));
  EXPECT_EQ(-1, zp_queue_find(q, item('c'), matchSame, nullptr));
  zp_queue_destroy(q);
}

TEST(QueueTest, StoredNullLooksLikeEmptyToPop) {
  zp_queue* q = zp_queue_create(2);
  EXPECT_TRUE(zp_queue_push_back(q, nullptr));
  // Size is what tells a stored NULL from an empty queue, as pop answers NULL for both.
  EXPECT_EQ(1, zp_queue_size(q));
  EXPECT_EQ(nullptr, zp_queue_pop(q));
  EXPECT_EQ(0, zp_queue_size(q));
  zp_queue_destroy(q);
}

TEST(QueueTest, ClearKeepsTheItems) {
  zp_queue* q = zp_queue_create(3);
  // The vector keeps the pointers, because the queue never owns them and the test must free them
  // itself.
  std::vector<void*> owned = {std::malloc(8), std::malloc(8)};
  for (void* p : owned) ASSERT_TRUE(zp_queue_push_back(q, p));
  // Moves head to slot 1. Without this pop, the next push would land in slot 0 even if clear left
  // head alone.
  zp_queue_pop(q);
  zp_queue_clear(q);
  EXPECT_EQ(0, zp_queue_size(q));
  EXPECT_TRUE(zp_queue_is_empty(q));
  EXPECT_EQ("...", layout(q, 3));
  EXPECT_TRUE(zp_queue_push_back(q, item('a')));
  EXPECT_EQ("a..", layout(q, 3));  // clear, unlike a pop, moves head back to slot 0
  zp_queue_destroy(q);             // frees neither the items nor anything twice
  for (void* p : owned) std::free(p);
}

TEST(QueueTest, SwapExchangesContentsAndCapacities) {
  zp_queue* a = zp_queue_create(4);
  zp_queue* b = zp_queue_create(8);
  ASSERT_EQ("", run(a, "B:a B:b B:c P:a"));
  zp_queue_swap(a, b);
  EXPECT_TRUE(zp_queue_is_empty(a));
  EXPECT_EQ(2, zp_queue_size(b));
  // The contents keep their slots: b and c are still in 1 and 2, with slot 0 vacated by the popped
  // a.
  EXPECT_EQ(".bc.", layout(b, 4));
  // Eight pushes succeed only if a took over the larger capacity; it was created with 4.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(zp_queue_push_back(a, item('a')));
  EXPECT_TRUE(zp_queue_is_full(a));
  // The two pushes go to slots 3 and 0, so the swapped ring must wrap at its new capacity of 4,
  // not at 8.
  EXPECT_TRUE(zp_queue_push_back(b, item('d')));
  EXPECT_TRUE(zp_queue_push_back(b, item('e')));
  EXPECT_TRUE(zp_queue_is_full(b));
  EXPECT_EQ("", run(b, "P:b P:c P:d P:e P:-"));

  // Swapping with itself or with NULL must leave b as it was: empty and still fit to be destroyed
  // once.
  zp_queue_swap(b, b);
  zp_queue_swap(b, nullptr);
  zp_queue_swap(nullptr, b);
  EXPECT_TRUE(zp_queue_is_empty(b));
  zp_queue_destroy(a);
  zp_queue_destroy(b);
}

TEST(QueueTest, NullAndInvalidArgumentsGiveNeutralAnswers) {
  EXPECT_EQ(nullptr, zp_queue_create(0));
  EXPECT_FALSE(zp_queue_push_back(nullptr, item('a')));
  EXPECT_FALSE(zp_queue_push_front(nullptr, item('a')));
  EXPECT_EQ(nullptr, zp_queue_pop(nullptr));
  EXPECT_EQ(nullptr, zp_queue_get(nullptr));
  EXPECT_EQ(nullptr, zp_queue_index(nullptr, 0));
  void* out = item('a');
  EXPECT_EQ(-1, zp_queue_find(nullptr, nullptr, matchAny, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, zp_queue_size(nullptr));
  // A null queue counts as full and empty at once, matching its refusal of pushes and its NULL
  // pops.
  EXPECT_TRUE(zp_queue_is_full(nullptr));
  EXPECT_TRUE(zp_queue_is_empty(nullptr));
  zp_queue_top(nullptr, 0);
  zp_queue_clear(nullptr);
  zp_queue_destroy(nullptr);

  zp_queue* q = zp_queue_create(2);
  EXPECT_EQ(nullptr, zp_queue_index(q, -1));
  // With capacity 2 the valid slots are 0 and 1, so this is the first one past the end.
  EXPECT_EQ(nullptr, zp_queue_index(q, 2));
  zp_queue_destroy(q);
}

// Several producers and consumers share one small queue, so pushes meet a full ring and pops an
// empty one while the items wrap many times; every item must come out exactly once.
TEST(QueueTest, ConcurrentPushAndPopLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kTotal = kProducers * kPerProducer;
  zp_queue* q = zp_queue_create(8);
  // One counter per value: value v is counted at v - 1. For example, producer 1 starts at 5001 and
  // counts at 5000, and the last value, 20000, uses the last counter.
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> taken{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Values start at 1 so that no item is NULL, which pop could not tell from empty.
        void* value = reinterpret_cast<void*>(static_cast<intptr_t>(p * kPerProducer + i + 1));
        // A third of the pushes go to the front, so both ends move while the consumers pop.
        bool front = i % 3 == 0;
        // A refused push stored nothing, so the same value is tried again until a consumer makes
        // room.
        while (!(front ? zp_queue_push_front(q, value) : zp_queue_push_back(q, value))) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      // Ends after kTotal successful pops and not at the first NULL, which may just mean that the
      // producers are behind.
      while (taken.load() < kTotal) {
        void* value = zp_queue_pop(q);
        if (!value) {
          std::this_thread::yield();
          continue;
        }
        seen[reinterpret_cast<intptr_t>(value) - 1].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  // The counters are judged after all threads have ended, so no push or pop is still under way.
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(zp_queue_is_empty(q));
  int missing = 0, duplicated = 0;
  for (std::atomic<int>& n : seen) {
    missing += n.load() == 0;
    duplicated += n.load() > 1;
  }
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, duplicated);
  zp_queue_destroy(q);
}

}  // namespace
