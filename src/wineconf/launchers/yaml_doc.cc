#include "wineconf/launchers/yaml_doc.h"

#include <yaml.h>

namespace modprep {

void YamlDoc::Free::operator()(yaml_document_s* doc) const {
  yaml_document_delete(doc);
  delete doc;
}

namespace {

// Has `parser` read `text`, which must outlive it.
void set_input(yaml_parser_t& parser, std::string_view text) {
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

// The mapping `map` of `doc`, or null for a node of another kind or none.
const yaml_node_t* mapping_node(yaml_document_t* doc, YamlDoc::Node map) {
  const yaml_node_t* n = yaml_document_get_node(doc, map);
  return n && n->type == YAML_MAPPING_NODE ? n : nullptr;
}

// The bytes of the scalar `node` of `doc`; nothing for a node of another kind or none.
std::optional<std::string_view> scalar_bytes(yaml_document_t* doc, YamlDoc::Node node) {
  const yaml_node_t* n = yaml_document_get_node(doc, node);
  if (!n || n->type != YAML_SCALAR_NODE) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(n->data.scalar.value),
                          n->data.scalar.length);
}

// True when the first document of `text` nests no deeper than kYamlMaxDepth.
// The library's reader slows down badly with depth, so a deep file is
// refused at its first levels, before it is loaded.
bool shallow(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  set_input(parser, text);
  int depth = 0;
  bool ok = true;
  for (bool done = false; ok && !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    if (event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT)
      ok = ++depth <= kYamlMaxDepth;
    else if (event.type == YAML_SEQUENCE_END_EVENT || event.type == YAML_MAPPING_END_EVENT)
      --depth;
    done = event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

}  // namespace

std::optional<YamlDoc> YamlDoc::parse(std::string_view text) {
  if (!shallow(text)) return std::nullopt;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  set_input(parser, text);
  auto doc = std::make_unique<yaml_document_t>();
  bool loaded = yaml_parser_load(&parser, doc.get()) != 0;
  yaml_parser_delete(&parser);
  if (!loaded) return std::nullopt;
  std::unique_ptr<yaml_document_s, Free> held(doc.release());
  // An empty stream loads as a document without nodes.
  if (!yaml_document_get_root_node(held.get())) return std::nullopt;
  return YamlDoc(std::move(held));
}

YamlDoc::Node YamlDoc::root() const { return 1; }

std::optional<std::string> YamlDoc::scalar(Node node) const {
  std::optional<std::string_view> bytes = scalar_bytes(doc_.get(), node);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::vector<std::pair<std::string, YamlDoc::Node>> YamlDoc::entries(Node map) const {
  std::vector<std::pair<std::string, Node>> pairs;
  const yaml_node_t* n = mapping_node(doc_.get(), map);
  if (!n) return pairs;
  for (const yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p)
    if (std::optional<std::string_view> key = scalar_bytes(doc_.get(), p->key))
      pairs.emplace_back(std::string(*key), p->value);
  return pairs;
}

YamlDoc::Node YamlDoc::at(Node map, std::string_view key) const {
  const yaml_node_t* n = mapping_node(doc_.get(), map);
  if (!n) return 0;
  Node found = 0;
  for (const yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p)
    if (scalar_bytes(doc_.get(), p->key) == key) found = p->value;
  return found;
}

}  // namespace modprep
