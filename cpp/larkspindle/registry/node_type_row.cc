/*
 * Implements the factory that answers from a NodeTypeRow it holds by reference. Creation and
 * capabilities go through the row's function pointers, while the schema is assembled anew from the
 * row's fields on each call. The free function at the end chooses between this class and a row's
 * own maker.
 */
#include "larkspindle/registry/node_type_row.h"

#include <memory>
#include <utility>

namespace larkspindle::registry {

Result<node::StreamingNodePtr> NodeTypeRowFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  return row_.create(std::move(node_id), params, std::move(session_id));
}

std::optional<NodeSchema> NodeTypeRowFactory::schema() const {
  auto schema = NodeSchema::create(std::string(row_.node_type))
                    .description(std::string(row_.description))
                    .category(std::string(row_.category))
                    .accepts(row_.accepts)
                    .produces(row_.produces);
  // Without a schema function the optional stays empty, which differs from storing a JSON null.
  if (row_.config_schema != nullptr) schema.config_schema_value(row_.config_schema());
  if (row_.hints) schema.hints(*row_.hints);
  return schema;
}

std::optional<manifest::MediaCapabilities> NodeTypeRowFactory::media_capabilities(
    const nlohmann::json& params) const {
  // A null function pointer means the type declares no capabilities.
  if (row_.capabilities == nullptr) return std::nullopt;
  return row_.capabilities(params);
}

std::optional<manifest::MediaCapabilities> NodeTypeRowFactory::potential_capabilities(
    const nlohmann::json& params) const {
  if (row_.capabilities == nullptr) return std::nullopt;
  return row_.capabilities(params);
}

StreamingNodeFactoryPtr make_row_factory(const NodeTypeRow& row) {
  if (row.make_factory != nullptr) return row.make_factory(row);
  return std::make_shared<NodeTypeRowFactory>(row);
}

}  // namespace larkspindle::registry
