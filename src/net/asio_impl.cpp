// The one translation unit that holds the compiled parts of Asio, Asio's SSL layer and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
