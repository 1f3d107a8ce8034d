// The compiled part of Asio's TLS streams, built once (see shared/drovelith-support/src/boost_impl.cpp);
// only the test doubles and the HTTP client's TLS test use them.
#include <boost/asio/ssl/impl/src.hpp>
