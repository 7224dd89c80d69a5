/* A caller written in C: the whole public header compiles as C99, and the library's string,
 * queue, thread and MD5 functions work through it with no C++ in sight. The exit code is the
 * verdict. */
#include "zephane.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Runs the library's C functions in four groups, called in turn from main. A check that fails
   prints its place and adds one to this counter without stopping the run, so later checks still
   report. Returned strings go through expect_text, which also frees them. */
static int failures = 0;

/* The condition is evaluated once, so calls that change state, such as a push or pop, can stand
   inside it. */
#define CHECK(cond)                                                \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                  \
    }                                                              \
  } while (0)

/* Checks s against want and releases it. */
static void expect_text(char* s, const char* want, int line) {
  if (!s || strcmp(s, want) != 0) {
    fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, line, s ? s : "(null)", want);
    ++failures;
  }
  zp_free(s);
}
/* A macro, so that __LINE__ is the line of the check and not one inside expect_text. */
#define EXPECT_TEXT(s, want) expect_text((s), (want), __LINE__)

static void strings(void) {
  EXPECT_TEXT(zp_format_string("%s-%04d", "pkg", 7), "pkg-0007");
  EXPECT_TEXT(zp_append_string("a/", NULL, "b", ".xml", NULL), "a/b.xml");
  EXPECT_TEXT(zp_url_encode("a b&c~"), "a+b%26c%7E");
  EXPECT_TEXT(zp_url_decode("a+b%26c"), "a b&c");
  /* Both positions are inclusive, so 0 to 2 gives three characters, yet equal positions give NULL,
     not one character. */
  EXPECT_TEXT(zp_sub_string("abc", 0, 2), "abc");
  CHECK(zp_sub_string("abc", 1, 1) == NULL);
  CHECK(zp_find_last_char("a/b/c", '/') == 3);
  /* Matches may overlap: the last "aa" in "aaa" starts at 1. */
  CHECK(zp_find_last_string("aaa", "aa") == 1);
  CHECK(zp_strcmp(NULL, ""));
  {
    char* s = zp_strcpy(NULL);
    CHECK(s != NULL && zp_strlen(s) == 0);
    zp_strfree(&s);
    CHECK(s == NULL);
  }
  {
    int a = 3, b = 5;
    zp_swap(&a, &b);
    CHECK(a == 5 && b == 3);
    CHECK(zp_min(a, b) == 3 && zp_max(a, b) == 5);
  }
}

static bool same_item(void* item, const void* key) { return item == key; }

static void queue(void) {
  static int x1, x2, x3, x4;
  zp_queue* q = zp_queue_create(3);
  void* found = NULL;
  CHECK(q != NULL);
  CHECK(zp_queue_push_back(q, &x1) && zp_queue_push_back(q, &x2) && zp_queue_push_back(q, &x3));
  CHECK(!zp_queue_push_back(q, &x4));
  CHECK(zp_queue_is_full(q));
  CHECK(zp_queue_pop(q) == &x1);
  CHECK(zp_queue_push_back(q, &x4));
  /* The numbers here fit storage slots, not queue order: x4 went into slot 0, which x1 had left,
     and x3 is still in slot 2, while x2 is the next to pop. */
  CHECK(zp_queue_index(q, 0) == &x4);
  CHECK(zp_queue_find(q, &x3, same_item, &found) == 2 && found == &x3);
  /* Moves slot 0 to the front, so x4 now leaves before the older x2 and x3. */
  zp_queue_top(q, 0);
  CHECK(zp_queue_pop(q) == &x4);
  CHECK(zp_queue_pop(q) == &x2);
  CHECK(zp_queue_pop(q) == &x3);
  CHECK(zp_queue_is_empty(q) && zp_queue_size(q) == 0);
  zp_queue_destroy(q);
}

struct seen {
  void* entry_block;
  void* exit_block;
  int32_t value;
};

/* The block holds the variadic arguments packed together: the pointer in bytes 0 to 7, the integer
   in bytes 8 to 11. */
static void* entry(void* block) {
  struct seen* s;
  memcpy(&s, block, sizeof s);
  memcpy(&s->value, (char*)block + 8, 4);
  s->entry_block = block;
  return NULL;
}

static void on_exit_cb(void* block) {
  struct seen* s;
  memcpy(&s, block, sizeof s);
  s->exit_block = block;
}

static void threads(void) {
  struct seen s = {NULL, NULL, 0};
  zp_queue* pool = zp_thread_create(1);
  /* 12 is the size of the packed arguments, 8 + 4. The casts matter because a variadic call does
     not convert its arguments to the expected types. */
  zp_thread* t = zp_thread_run(pool, entry, on_exit_cb, 12, (void*)&s, (int32_t)4242);
  CHECK(t != NULL);
  /* The pool's single place stays taken until zp_thread_stop, even if entry has already returned. */
  CHECK(zp_thread_run(pool, entry, on_exit_cb, 12, (void*)&s, (int32_t)1) == NULL);
  CHECK(zp_thread_stop(pool, t));
  /* s is read only after the stop, when both callbacks have written to it. */
  CHECK(s.value == 4242);
  CHECK(s.entry_block != NULL && s.entry_block == s.exit_block);
  CHECK(!zp_thread_stop(pool, t));
  CHECK(zp_thread_destroy(pool));
}

static void md5(void) {
  EXPECT_TEXT(zp_md5_of_string("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TEXT(zp_md5_of_string(NULL), "D41D8CD98F00B204E9800998ECF8427E");
  CHECK(zp_md5_of_file("") == NULL);
}

int main(void) {
  strings();
  queue();
  threads();
  md5();
  /* zp_args_destroy is zp_free under a second name. */
  CHECK((void (*)(void*))zp_args_destroy == (void (*)(void*))zp_free);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  /* Reduced to 0 or 1 because many systems keep only the low 8 bits of an exit code, where 256
     failures would read as success. */
  return failures ? 1 : 0;
}
