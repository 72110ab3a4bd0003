#pragma once
// ModelTable: the models a package serves. Each host call is a model named
// after the call, with one version: the first 16 hex digits of the package's
// build digest. Its one input tensor, `input`, is the call's input image as
// UINT8 [N]; its one output, `output`, the output image as UINT8 [M].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve_error.hpp"
#include "zor/package/application.hpp"

namespace zor::serve {

inline constexpr std::string_view INPUT_TENSOR = "input";
inline constexpr std::string_view OUTPUT_TENSOR = "output";
inline constexpr std::string_view MODEL_PLATFORM = "zor";

struct Model {
  std::string name;  // the host call's
  std::string version;
  std::uint64_t input_bytes = 0;   // N
  std::uint64_t output_bytes = 0;  // M
};

class ModelTable {
 public:
  // The models of a package that passed its reader's checks.
  static ModelTable from(const package::Application& application);
  explicit ModelTable(std::vector<Model> models) : models_(std::move(models)) {}

  const std::vector<Model>& models() const { return models_; }
  // The model `name`, at `version` when one is given: NotFound ("unknown model
  // 'x': this server has a, b", "unknown version 'v' of model 'x': it has w") otherwise.
  [[nodiscard]] Result<const Model*> find(std::string_view name,
                                          std::optional<std::string_view> version = std::nullopt) const;
  // The largest input image of any model.
  std::uint64_t largest_input() const;

 private:
  std::vector<Model> models_;
};

}  // namespace zor::serve
