/*
 * Turns a package's host calls into a list of models, kept in call order, and answers lookups by
 * scanning that list. The methods here only read the list once it is built. A successful lookup
 * returns a pointer into it, so the pointer must not outlive the table.
 */
#include "model_table.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zor/package/host_call_geometry.hpp"

namespace zor::serve {

ModelTable ModelTable::from(const package::Application& application) {
  const package::Digest digest = application.build_digest();
  std::string version;
  // Two digits a byte keep leading zeros: 0x0a gives "0a". All models of the package share this
  // one string.
  for (std::size_t byte = 0; byte < 8; ++byte) version += fmt::format("{:02x}", digest[byte]);
  std::vector<Model> models;
  for (const package::HostCall& call : application.host_exchange.calls) {
    // A package that passed its checks has image lengths that fit.
    models.push_back({call.name, version, package::host_image_length(call.inputs).value_or(0),
                      package::host_image_length(call.outputs).value_or(0)});
  }
  return ModelTable(std::move(models));
}

Result<const Model*> ModelTable::find(std::string_view name, std::optional<std::string_view> version) const {
  // The first match wins if two models share a name.
  const auto found =
      std::find_if(models_.begin(), models_.end(), [&](const Model& model) { return model.name == name; });
  if (found == models_.end()) {
    std::vector<std::string_view> names;
    for (const Model& model : models_) names.push_back(model.name);
    return refuse<ServeError::NotFound>(
        fmt::format("unknown model '{}': this server has {}", name, fmt::join(names, ", ")));
  }
  // Without a version the name alone decides.
  if (version && *version != found->version) {
    return refuse<ServeError::NotFound>(
        fmt::format("unknown version '{}' of model '{}': it has {}", *version, name, found->version));
  }
  return &*found;
}

// Gives 0 for an empty table.
std::uint64_t ModelTable::largest_input() const {
  std::uint64_t largest = 0;
  for (const Model& model : models_) largest = std::max(largest, model.input_bytes);
  return largest;
}

}  // namespace zor::serve
