/*
 * Loads small XML files through the zp_xml functions and checks visiting, reading, changing and
 * saving. The calls on a node or attribute handle answer for the current selection, not for the
 * pointer inside the handle, so a test selects a node or attribute before it asks about it. During
 * a load recordVisit copies what it sees into the global visits, and the tests then work from
 * those copies. The selection and visits outlive a single test, which is why the fixture resets
 * them.
 */
#include "zephane/xml.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

// What one visitor call saw; the visitor has no context argument, so it records here.
struct Visit {
  // A copy, because the visitor is only handed a pointer; its node pointer is good for as long as
  // the document is.
  zp_xml_node handle;
  void* node;
  void* selected;
  std::string name;
  std::string key;
};
std::vector<Visit> visits;

// Selecting returns the previous selection, so selecting the visited node again reads the
// selection without changing it when it already was that node. The initialisers run from left to
// right, so name() is asked after that selection.
void recordVisit(zp_xml_node* handle) {
  Visit visit{*handle, handle->node, zp_xml_select_node(handle->node), handle->name(), ""};
  zp_xml_attribute key = handle->attribute("key");
  // value() reads the selected attribute, so key is selected for the read and the earlier
  // selection is put back. An element without a key selects null here and records "".
  void* previous = zp_xml_select_attribute(key.attribute);
  visit.key = key.value();
  zp_xml_select_attribute(previous);
  visits.push_back(visit);
}

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    visits.clear();
    zp_xml_select_node(nullptr);
    zp_xml_select_attribute(nullptr);
  }
  void TearDown() override {
    zp_xml_select_node(nullptr);
    zp_xml_select_attribute(nullptr);
  }

  // Loads text from a fresh file; the document is released at the end of the test.
  zp_xml_document* load(const std::string& text, zp_xml_visitor visitor = recordVisit) {
    // The count of documents loaded so far makes the name: doc0.xml, then doc1.xml, so loads in
    // one test do not overwrite each other.
    std::string path = dir_ / ("doc" + std::to_string(documents_.size()) + ".xml");
    EXPECT_TRUE(writeTextFile(path, text));
    documents_.emplace_back(zp_xml_load_file(path.c_str(), visitor));
    return documents_.back().get();
  }

  struct Destroy {
    void operator()(zp_xml_document* d) const { zp_xml_destroy_document(d); }
  };
  // Declared before documents_, so the documents are destroyed before the folder object.
  TempDir dir_;
  std::vector<std::unique_ptr<zp_xml_document, Destroy>> documents_;
};

// The last Pair has two attributes that differ only in case and is the one element with text;
// Filter has no key, for the missing-attribute path.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<config>\n"
    "  <Pair key=\"cdnUrl\" value=\"http://127.0.0.1/\"/>\n"
    "  <Filter step=\"1\" type=\"dir\"/>\n"
    "  <Pair key=\"newDown\" Key=\"upper\" value=\"1\">text</Pair>\n"
    "</config>\n";

TEST_F(XmlTest, VisitsChildrenInOrderAndRestoresTheSelection) {
  int sentinel = 0;  // any pointer will do: selecting never dereferences it
  zp_xml_select_node(&sentinel);
  ASSERT_NE(nullptr, load(kConfig));

  ASSERT_EQ(3u, visits.size());
  const char* names[] = {"Pair", "Filter", "Pair"};
  const char* keys[] = {"cdnUrl", "", "newDown"};
  for (size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(names[i], visits[i].name);
    EXPECT_EQ(keys[i], visits[i].key);
    EXPECT_EQ(visits[i].node, visits[i].selected);  // the visited child was the selection
    EXPECT_NE(nullptr, visits[i].node);
  }
  // Selecting returns the previous selection, which must again be the pointer set before the load,
  // although the visits selected three nodes in between.
  EXPECT_EQ(&sentinel, zp_xml_select_node(nullptr));
}

TEST_F(XmlTest, NothingToVisit) {
  // An empty root, an element left open, text that is no XML and an empty file. The second has a
  // Pair, but a document that does not parse reports none of its children.
  const char* texts[] = {"<?xml version=\"1.0\"?><config/>", "<config><Pair>", "not xml", ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(nullptr, load(text));
    EXPECT_TRUE(visits.empty());
  }
  // Loaded without the fixture's helper, so nothing else owns it and the test destroys it itself.
  zp_xml_document* missing = zp_xml_load_file((dir_ / "missing.xml").c_str(), recordVisit);
  ASSERT_NE(nullptr, missing);
  EXPECT_TRUE(visits.empty());
  zp_xml_destroy_document(missing);
  zp_xml_destroy_document(nullptr);
}

TEST_F(XmlTest, AttributesAndValues) {
  load(kConfig);
  ASSERT_EQ(3u, visits.size());
  const zp_xml_node pair = visits[2].handle;  // copies stay usable while the document lives
  // The lookups on pair below depend on this selection, which stays in place until the text node
  // is selected.
  zp_xml_select_node(pair.node);
  EXPECT_STREQ("Pair", pair.name());
  EXPECT_STREQ("", pair.value());  // an element holds no value of its own

  struct Case { const char* name; const char* value; };
  // Names are matched by case: key and Key are two attributes, while KEY and the empty name find
  // none and give a null attribute.
  const Case cases[] = {{"key", "newDown"}, {"Key", "upper"}, {"value", "1"}, {"KEY", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_xml_attribute attribute = pair.attribute(c.name);
    EXPECT_EQ(c.value == nullptr, attribute.attribute == nullptr);
    // For a name that was not found this selects null, so name and value read as "" and set_value
    // returns false.
    zp_xml_select_attribute(attribute.attribute);
    EXPECT_STREQ(c.value ? c.name : "", attribute.name());
    EXPECT_STREQ(c.value ? c.value : "", attribute.value());
    EXPECT_EQ(c.value != nullptr, attribute.set_value("changed"));
  }
  zp_xml_select_attribute(pair.attribute("value").attribute);
  EXPECT_STREQ("changed", pair.attribute("value").value());
  EXPECT_TRUE(pair.attribute("value").set_name("renamed"));
  // The rename acted on the selected attribute, so a lookup by the old name finds nothing.
  EXPECT_EQ(nullptr, pair.attribute("value").attribute);

  // The element refuses a value; its text child takes one, and refuses a name.
  EXPECT_FALSE(pair.set_value("nope"));
  zp_xml_node text = pair.first_child();
  ASSERT_NE(nullptr, text.node);
  zp_xml_select_node(text.node);
  EXPECT_STREQ("", text.name());
  EXPECT_STREQ("text", text.value());
  EXPECT_FALSE(text.set_name("nope"));
  EXPECT_TRUE(text.set_value("new text"));
  EXPECT_STREQ("new text", text.value());
  // With the text node selected, both answers are about it: it has no children and is the only
  // child of its element.
  EXPECT_EQ(nullptr, text.first_child().node);
  EXPECT_EQ(nullptr, text.next_sibling().node);

  // pair is the handle of the third element, but the first one is now selected. Its next sibling
  // is therefore the second element, and the rename below changes the first.
  zp_xml_select_node(visits[0].node);
  EXPECT_EQ(visits[1].node, pair.next_sibling().node);
  EXPECT_TRUE(pair.set_name("Renamed"));
  EXPECT_STREQ("Renamed", pair.name());
}

TEST_F(XmlTest, NothingSelectedGivesNeutralAnswers) {
  load(kConfig);
  ASSERT_FALSE(visits.empty());
  const zp_xml_node node = visits[0].handle;
  const zp_xml_attribute attribute = node.attribute("key");
  // node still holds the pointer of a live element, yet with nothing selected the calls below give
  // null, "" or false.
  zp_xml_select_node(nullptr);
  zp_xml_select_attribute(nullptr);
  EXPECT_EQ(nullptr, node.first_child().node);
  EXPECT_EQ(nullptr, node.next_sibling().node);
  EXPECT_EQ(nullptr, node.attribute("key").attribute);
  EXPECT_STREQ("", node.name());
  EXPECT_STREQ("", node.value());
  EXPECT_FALSE(node.set_name("x"));
  EXPECT_FALSE(node.set_value("x"));
  EXPECT_STREQ("", attribute.name());
  EXPECT_STREQ("", attribute.value());
  EXPECT_FALSE(attribute.set_name("x"));
  EXPECT_FALSE(attribute.set_value("x"));
}

TEST_F(XmlTest, SaveWritesADeclarationAndTabs) {
  std::string in = dir_ / "plain.xml";
  ASSERT_TRUE(writeTextFile(in, "<config><Pair key=\"a\" value=\"1\"/><Group><Pair/></Group></config>"));
  zp_xml_document* document = zp_xml_load_file(in.c_str(), recordVisit);
  // Only the direct children of the root are visited: Pair and Group count, the Pair inside Group
  // does not.
  ASSERT_EQ(2u, visits.size());
  zp_xml_select_node(visits[0].node);
  // Both selections are needed: the node for the lookup by name, the attribute for the set_value
  // that follows.
  zp_xml_select_attribute(visits[0].handle.attribute("value").attribute);
  ASSERT_TRUE(visits[0].handle.attribute("value").set_value("2 & <3>"));

  std::string out = dir_ / "saved.xml";
  zp_xml_save_file(out.c_str(), document);
  zp_xml_destroy_document(document);
  // The value "2 & <3>" has & and < escaped while > stays as it is. Each level is indented by one
  // tab, and an element without children is closed with a space before the slash.
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n"
      "<config>\n"
      "\t<Pair key=\"a\" value=\"2 &amp; &lt;3>\" />\n"
      "\t<Group>\n"
      "\t\t<Pair />\n"
      "\t</Group>\n"
      "</config>\n",
      readTextFile(out));

  // The saved file reads back with the changed value.
  visits.clear();
  // The visitor has run by the time the load returns, so the document can go at once; only the
  // copied strings of visits are read afterwards, not the handles.
  zp_xml_destroy_document(zp_xml_load_file(out.c_str(), recordVisit));
  ASSERT_EQ(2u, visits.size());
  EXPECT_EQ("a", visits[0].key);

  // A document that failed to load saves as the declaration alone; a NULL one writes nothing.
  zp_xml_document* empty = zp_xml_load_file((dir_ / "missing.xml").c_str(), nullptr);
  zp_xml_save_file(out.c_str(), empty);
  EXPECT_EQ("<?xml version=\"1.0\"?>\n", readTextFile(out));
  zp_xml_destroy_document(empty);
  zp_xml_save_file((dir_ / "none.xml").c_str(), nullptr);
  EXPECT_FALSE(fileExists(dir_ / "none.xml"));
}

}  // namespace
