// The extension's action paths that the server tells apart: the metrics
// count each under a label of its own, and the inline policy judges each on
// its own. Any other path is "other", so that clients cannot grow the set.
// Pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace host {

inline constexpr std::array<std::string_view, 8> kActions = {
    "/uploadxml", "/xmlverify", "/listaarquivos", "/lerxml", "/importarxml", "/listamanuais", "/lermanuais",
    "/imagens"};
// The labels: one for each action, the last for "other".
inline constexpr size_t kActionLabels = kActions.size() + 1;

// Returns the label of a request path: its index in kActions, whatever the
// letter case, or kActions.size() for "other".
size_t ActionLabel(std::string_view path);

}  // namespace host
