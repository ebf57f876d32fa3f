// Boost.JSON's compiled part, built once into the host for the status page and
// the check's report: Debian ships the library as headers only.
#include <boost/json/src.hpp>
