// Asio's and Beast's own compiled code, once for the app (the server has its own
// copy; the two programs are never linked together).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
