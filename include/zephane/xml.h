/* The XML document helper with its process-wide selected node and attribute.
 *
 * Documents are pugixml documents behind an opaque pointer. Node and attribute handles carry
 * function pointers that take no node argument: they act on the process-wide selected node or
 * attribute, set with zp_xml_select_node and zp_xml_select_attribute. All use of the handle
 * functions, the select functions and zp_xml_load_file is therefore confined to one thread at a
 * time; saving and destroying separate documents may happen on any thread.
 *
 * Texts returned by name and value point into the document and stay valid until that node or
 * attribute changes or the document is released; they are never NULL. Texts given to set_name
 * and set_value are copied and must not be NULL. */
#ifndef ZEPHANE_XML_H
#define ZEPHANE_XML_H

#include "zephane/export.h"

ZP_BEGIN_C

typedef struct zp_xml_document zp_xml_document;

/* The functions act on the selected attribute; with none selected they answer "" or false. */
typedef struct zp_xml_attribute {
  void* attribute; /* the attribute this handle stands for; NULL for none */
  const char* (*name)(void);
  bool (*set_name)(const char* text);
  const char* (*value)(void);
  bool (*set_value)(const char* text);
} zp_xml_attribute;

/* The functions act on the selected node; with none selected they answer a NULL node, a NULL
 * attribute, "" or false. */
typedef struct zp_xml_node {
  void* node; /* the node this handle stands for; NULL for none */
  struct zp_xml_node (*first_child)(void);
  struct zp_xml_node (*next_sibling)(void);
  /* first attribute named exactly name (not NULL); NULL attribute when there is none */
  zp_xml_attribute (*attribute)(const char* name);
  const char* (*name)(void);
  /* false unless the node is an element, processing instruction or declaration */
  bool (*set_name)(const char* text);
  const char* (*value)(void);
  /* false unless the node is text, CDATA, a comment, processing instruction or doctype: set the
   * text of an element through its first child */
  bool (*set_value)(const char* text);
} zp_xml_node;

typedef void (*zp_xml_visitor)(zp_xml_node* node);

/* Loads path and calls visitor (may be NULL) once per child node of the document element, in
 * document order, with that child selected; the previous selected node is put back after each
 * call (the selected attribute stays as the visitor leaves it). A missing or malformed file gives
 * an empty document and no calls. Never NULL; release with zp_xml_destroy_document. */
ZP_API zp_xml_document* zp_xml_load_file(const char* path, zp_xml_visitor visitor);
/* Writes the document to path, one tab per level, with an XML version 1.0 declaration when it
 * holds none. Failures are not reported; a NULL document writes nothing. */
ZP_API void zp_xml_save_file(const char* path, zp_xml_document* document);
ZP_API void zp_xml_destroy_document(zp_xml_document* document); /* NULL ignored */

/* Each stores the new pointer (NULL for none) and returns the previous one. */
ZP_API void* zp_xml_select_node(void* node);
ZP_API void* zp_xml_select_attribute(void* attribute);

ZP_END_C

#endif
