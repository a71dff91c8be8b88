// Asio's compiled TLS part, for the benchmark's TLS clients: the tree builds
// Asio separately (BOOST_ASIO_SEPARATE_COMPILATION), and src/asio leaves TLS
// out because no product library uses it.
#include <boost/asio/ssl/impl/src.hpp>
