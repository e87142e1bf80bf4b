#pragma once
// Strands that an any_io_executor holds without allocating, and none where one thread runs all.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zephlin {

// The mark of an io_context that one thread runs for its whole life (MarkOneThread).
class OneThreadMark final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit OneThreadMark(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

// Marks ctx as run by one thread, and only ever by that one: who makes a context and its only
// thread says so, before anything runs on it.
inline void MarkOneThread(boost::asio::io_context& ctx) { boost::asio::use_service<OneThreadMark>(ctx); }

// A new strand over `ex`. Over an io_context's own executor the strand is built on that
// executor's concrete type rather than on the type-erased one: it then fits in place in an
// any_io_executor, so the copies and the work-tracking variants that Asio makes of a handler's
// executor at every completion allocate nothing (a strand of an any_io_executor is too large
// and each variant is a heap copy). Any other executor, a strand among them, gets a strand
// over itself as asio::make_strand makes.
//
// Over a context marked by MarkOneThread the context's own executor serves as the strand: its
// one thread runs one handler at a time already, in the order they were posted. A dispatch from
// that thread runs inline, as a strand's does when it is idle or running further up the call
// stack; only a strand with posted handlers not yet run would queue the dispatch behind them.
// Nothing here takes its order from that: work handed between objects is ordered by their own
// state, as it must be between the threads of a context that several run. What a strand would
// add is a queue, a lock and an allocation per hand-off.
inline boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& ex) {
  if (auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    if (boost::asio::has_service<OneThreadMark>(io->context())) return *io;
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(ex);
}

// The executor beneath a strand (`ex` itself when it is none): a strand made over it is a
// sibling of `ex` rather than a strand nested in it.
inline boost::asio::any_io_executor InnerExecutor(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace zephlin
