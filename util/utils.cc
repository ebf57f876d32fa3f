// Placeholder until the file routines land.
#include "util/utils.h"

#include <stdexcept>

namespace vok {

void CollectFiles(std::string_view, std::string_view, std::vector<std::string>&) { throw std::logic_error("CollectFiles"); }
std::string ListFilesText(std::string_view, std::string_view) { throw std::logic_error("ListFilesText"); }
double GetFileDate(std::string_view) { throw std::logic_error("GetFileDate"); }
std::string ReplaceAll(std::string_view t, std::string_view, std::string_view) { return std::string(t); }
bool MatchesMask(std::string_view, std::string_view) { return false; }

}  // namespace vok
