// Beast's compiled part, built once here instead of inline in every
// translation unit (BOOST_BEAST_SEPARATE_COMPILATION is set for the whole
// tree).
#include <boost/beast/src.hpp>
