// Boost.JSON compiled into the JSON targets, so the parser is instrumented as well: its branches
// guide the fuzzer towards well-formed documents. These definitions take precedence over the
// shared library's.
#include <boost/json/src.hpp>
