// The compiled parts of Asio and Beast, built once here. The whole project is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the top CMakeLists.txt),
// so every other unit that includes them sees declarations only; that keeps their definitions out
// of each of the project's compile units, and every program links them through this library.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
