// The compiled part of Boost.URL, which Debian ships as headers only: built
// once here, for the percent-decoding of request targets and queries.
#include <boost/url/src.hpp>
