// Beast's non-template parts, compiled once here instead of in every source
// that includes a Beast header (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
