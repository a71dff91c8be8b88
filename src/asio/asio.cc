// Asio's compiled part, built once here instead of inline in every
// translation unit (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole
// tree).
#include <boost/asio/impl/src.hpp>
