// Asio's non-template parts, compiled once here instead of in every source
// that includes an Asio header (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
