// The import of a model already decoded from its file: `import_onnx` reads the file and calls
// this; the tests call it on models they change record by record.
#pragma once

#include "onnx_model.hpp"
#include "vexa/error.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::onnx {

[[nodiscard]] Result<ImportedEncoder> import_model(const Model& model,
                                                   const ImportOptions& options);

}  // namespace vexa::onnx
