#include "zephane/xml.h"
#include "runtime/barrier.h"

#include <atomic>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "platform/file_system.h"
#include "runtime/file_kit.h"

// The handle functions take no node argument, so the node they act on is process-wide. Atomics
// keep a stray second thread from being undefined behaviour; the contract is still one thread.
namespace {

std::atomic<pugi::xml_node_struct*> selectedNode{nullptr};
std::atomic<pugi::xml_attribute_struct*> selectedAttribute{nullptr};

pugi::xml_node currentNode() { return pugi::xml_node(selectedNode.load()); }
pugi::xml_attribute currentAttribute() { return pugi::xml_attribute(selectedAttribute.load()); }

const char* attributeName() { return currentAttribute().name(); }
bool attributeSetName(const char* text) { return text && currentAttribute().set_name(text); }
const char* attributeValue() { return currentAttribute().value(); }
bool attributeSetValue(const char* text) { return text && currentAttribute().set_value(text); }

zp_xml_attribute makeAttribute(pugi::xml_attribute attribute) {
  return zp_xml_attribute{attribute.internal_object(), attributeName, attributeSetName,
                          attributeValue, attributeSetValue};
}

zp_xml_node makeNode(pugi::xml_node node);

zp_xml_node nodeFirstChild() { return makeNode(currentNode().first_child()); }
zp_xml_node nodeNextSibling() { return makeNode(currentNode().next_sibling()); }
zp_xml_attribute nodeAttribute(const char* name) {
  return makeAttribute(name ? currentNode().attribute(name) : pugi::xml_attribute());
}
const char* nodeName() { return currentNode().name(); }
// pugixml itself refuses names on nodes other than elements, declarations and processing
// instructions, and values on nodes other than text, CDATA, comments, PIs and doctypes.
bool nodeSetName(const char* text) { return text && currentNode().set_name(text); }
const char* nodeValue() { return currentNode().value(); }
bool nodeSetValue(const char* text) { return text && currentNode().set_value(text); }

zp_xml_node makeNode(pugi::xml_node node) {
  return zp_xml_node{node.internal_object(), nodeFirstChild, nodeNextSibling, nodeAttribute,
                     nodeName,  nodeSetName,    nodeValue,       nodeSetValue};
}

pugi::xml_document* asDocument(zp_xml_document* document) {
  return reinterpret_cast<pugi::xml_document*>(document);
}

}  // namespace

ZP_BEGIN_C

static zp_xml_document* xmlLoadFile(const char* path, zp_xml_visitor visitor) {
  auto* document = new (std::nothrow) pugi::xml_document;
  if (!document) return nullptr;
  // Read here rather than by pugixml, whose narrow names Windows would read in its code page.
  std::string text;
  bool failed = false;
  if (!path || !zp::readWholeFile(path, &text, &failed) || failed ||
      !document->load_buffer(text.data(), text.size())) {
    document->reset();
    return reinterpret_cast<zp_xml_document*>(document);
  }
  // The default parse keeps no declaration, comment or PI, so the first child is the element.
  pugi::xml_node_struct* previous = selectedNode.load();
  for (pugi::xml_node child = document->first_child().first_child(); child;
       child = child.next_sibling()) {
    zp_xml_node handle = makeNode(child);
    selectedNode.store(child.internal_object());
    if (visitor) visitor(&handle);
    selectedNode.store(previous);
  }
  return reinterpret_cast<zp_xml_document*>(document);
}

ZP_API zp_xml_document* zp_xml_load_file(const char* path, zp_xml_visitor visitor) {
  return zp::guard<zp_xml_document*>(nullptr, [&] { return xmlLoadFile(path, visitor); });
}

ZP_API void zp_xml_save_file(const char* path, zp_xml_document* document) {
  if (!document || !path) return;
  // As pugixml's save_file does, through a stream whose name Windows reads as UTF-8 too.
  zp::UniqueFile out(platformOpenStream(path, "wb"));
  if (!out) return;
  pugi::xml_writer_file writer(out.get());
  asDocument(document)->save(writer);
}

ZP_API void zp_xml_destroy_document(zp_xml_document* document) { delete asDocument(document); }

ZP_API void* zp_xml_select_node(void* node) {
  return selectedNode.exchange(static_cast<pugi::xml_node_struct*>(node));
}

ZP_API void* zp_xml_select_attribute(void* attribute) {
  return selectedAttribute.exchange(static_cast<pugi::xml_attribute_struct*>(attribute));
}

ZP_END_C
