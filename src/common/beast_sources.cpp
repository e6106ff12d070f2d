// Beast's compiled parts (its HTTP parser and fields, the WebSocket service,
// masking and deflate, the error categories), built once for every library
// and program. The build defines BOOST_BEAST_SEPARATE_COMPILATION everywhere,
// so the sources that use Beast parse and optimise only its templates. Asio
// stays header-only: compiled apart, its coroutine frames' allocation is
// inlined while their release is not, and GCC 12 then reports a mismatched
// new and delete in every coroutine.
#if defined(__GNUC__) && !defined(__clang__)
// The HTTP parser's explicit instantiations, inlined at -O2, make GCC 12 see
// the empty optional of an absent length as read before it is set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/src.hpp>
