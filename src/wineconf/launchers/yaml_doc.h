// A YAML file of a launcher (Lutris' games, Bottles' bottles), read whole
// by the YAML library into a tree of its nodes. Only mappings with scalar
// keys, and scalars, are looked into; an alias is a node like any other and
// is never expanded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct yaml_document_s;

namespace modprep {

/// The deepest nesting of mappings and sequences read; a deeper document is refused.
inline constexpr int kYamlMaxDepth = 64;

/// A document of a YAML file, as the YAML library loads it.
class YamlDoc {
 public:
  /// A node of the document; 0 for none.
  using Node = int;

  /// The first document of `text`; nothing when there is none or it nests past kYamlMaxDepth.
  static std::optional<YamlDoc> parse(std::string_view text);

  /// The document's top node.
  Node root() const;
  /// The value of `key` in the mapping `map`, the last of several; 0 for none.
  Node at(Node map, std::string_view key) const;
  /// The bytes of the scalar `node`; nothing for another kind or none.
  std::optional<std::string> scalar(Node node) const;
  /// The pairs of the mapping `map` whose keys are scalars, in order.
  std::vector<std::pair<std::string, Node>> entries(Node map) const;

 private:
  /// Deletes a loaded document.
  struct Free {
    void operator()(yaml_document_s* doc) const;
  };
  /// Holds the loaded `doc`.
  explicit YamlDoc(std::unique_ptr<yaml_document_s, Free> doc) : doc_(std::move(doc)) {}
  std::unique_ptr<yaml_document_s, Free> doc_;
};

}  // namespace modprep
