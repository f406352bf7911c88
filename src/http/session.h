// One HTTP connection: reads requests, hands each to the router and writes its
// reply, one request at a time and in order (pipelined requests wait in the
// read buffer). A streamed reply (Response::stream) sends its head, then
// chunks as its producer writes them, one write at a time; while it streams,
// a read watches for the peer going away. When the server has a TLS context,
// the connection first completes a TLS handshake (within the head time-out)
// and then carries all of this inside TLS. Internal to the transport.
//
// Threads: a session runs on the I/O thread of its socket's event loop; the
// router's reply may arrive on any thread and is posted back to it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/shared_state.h"

namespace vesk::http {

// Starts serving `socket`; the session keeps itself alive until the
// connection ends. `loop_owner` keeps the socket's loop alive as long as the
// session: a reply callback held by another thread may outlive the server, and
// the session's sockets and timers must be destroyed within a live loop (one
// that was shut down is fine).
void StartSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<SharedState> state,
                  std::shared_ptr<void> loop_owner = nullptr);

// Runs `loop` until it is stopped. While its sessions wait for replies from
// other threads it polls briefly instead of sleeping at once.
void RunLoop(boost::asio::io_context& loop);

}  // namespace vesk::http
