// Boost.JSON and Boost.URL built into the program itself, where no compiled Boost libraries exist for the
// system (the Windows build uses only the headers).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
