// Placeholders so that the tree links while the platform layer is written.
// Each is removed when its real definition lands.
#include <stdexcept>

#include "platform/config.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/regional.h"
#include "platform/win_error.h"

namespace platform {
namespace {
// The exception's text is the name passed in, so a log shows which function was reached. Because
// of [[noreturn]], functions with a result can end in this call without a return statement.
[[noreturn]] void Todo(const char* what) { throw std::logic_error(what); }
}  // namespace

// The text is built from the number, "I/O error 5" for 5, while code_ keeps the number itself for
// callers that branch on it.
IoError::IoError(int e) : Error("I/O error " + std::to_string(e)), code_(e) {}
// The text is the path alone; the error number is found only in code_.
FileOpenError::FileOpenError(std::string_view p, int e) : Error(std::string(p)), code_(e) {}
FileCreateError::FileCreateError(std::string_view p, int e) : Error(std::string(p)), code_(e) {}
int WinErrorFromErrno(int err) noexcept { return err; }
std::string WinErrorText(int) { Todo("WinErrorText"); }
// The object is built at the first call, once even when threads race, and every caller gets a
// reference to that same object.
const Config& GetConfig() noexcept { static Config c; return c; }
void SetConfig(Config) { Todo("SetConfig"); }
void ConfigureFromEnvironment() {}
std::string Cp1252ToUtf8(std::string_view t) { return std::string(t); }
std::string Utf8ToCp1252(std::string_view t) { return std::string(t); }
HostPathResult MapPath(std::string_view) { Todo("MapPath"); }
std::string SettingsHostPath() { Todo("SettingsHostPath"); }
std::vector<FolderEntry> ListFolder(std::string_view) { Todo("ListFolder"); }
bool FileExists(std::string_view) { Todo("FileExists"); }
bool ForceDirectories(std::string_view) { Todo("ForceDirectories"); }
void WriteFileReplacing(std::string_view, std::string_view) { Todo("WriteFileReplacing"); }
int RenameNoReplace(std::string_view, std::string_view) { Todo("RenameNoReplace"); }
File File::OpenRead(std::string_view, ShareMode) { Todo("OpenRead"); }
// The source is left with -1, so a descriptor is held by one File at a time.
File::File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
// Swapping hands this object's former descriptor to `o`, and assigning a File to itself changes
// nothing.
File& File::operator=(File&& o) noexcept { std::swap(fd_, o.fd_); return *this; }
File::~File() {}
size_t File::Read(void*, size_t) { Todo("Read"); }
std::string File::ReadAll() { Todo("ReadAll"); }
std::optional<timespec> LastWriteTime(std::string_view) { Todo("LastWriteTime"); }
std::string ReadProfileString(const std::string&, std::string_view, std::string_view) { Todo("ReadProfileString"); }
std::string FindProfileString(std::string_view, std::string_view, std::string_view) { Todo("FindProfileString"); }
int StrToInt(std::string_view) { Todo("StrToInt"); }
double StrToFloat(std::string_view) { Todo("StrToFloat"); }
std::string FormatMoney(double) { Todo("FormatMoney"); }
double StrToDate(std::string_view) { Todo("StrToDate"); }
double Now() { Todo("Now"); }
double FileTimeToDateTime(const timespec&) { Todo("FileTimeToDateTime"); }
double EncodeDateTime(int, int, int, int, int, int) { Todo("EncodeDateTime"); }

}  // namespace platform
