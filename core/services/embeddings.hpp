#pragma once
// The process-wide embedding service: the text-to-vector model that task
// search and the task embedding refresh use. The daemon installs a model
// once one has finished loading; until then the service is not ready and
// `embed_text` fails with `not_initialized_message`. No model ships with this
// build, so a daemon without one reports the service unavailable; tests
// install a deterministic model of their own.
//
//   services::embeddings::install_model([](std::string_view text) { ...; return vector; });
//   if (services::embeddings::model_ready()) auto vector = services::embeddings::embed_text("title");

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::embeddings {

inline constexpr std::string_view not_initialized_message = "EmbeddingService not initialized";

using EmbeddingModel = std::function<std::expected<std::vector<float>, std::string>(std::string_view text)>;

// Installs the loaded model and marks the service ready; an empty function
// takes the model away again.
void install_model(EmbeddingModel model);
// Set once a model is installed.
bool model_ready();
// The model's vector for `text`, or its error.
std::expected<std::vector<float>, std::string> embed_text(std::string_view text);

}  // namespace dovrel::services::embeddings
