// The small layer over the xcb binding that the capture and the cursor watcher share: an owned
// connection, the default screen, and errors that tell a lost connection from an X error reply.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace qz_stream::x11 {

// The binding's connection has failed (socket closed, server gone, protocol broken). Every reply
// that failed because of it carries this error somewhere in its chain.
class ConnectionLost : public qz_base::ErrorType<ConnectionLost> {
 public:
  using ErrorType::ErrorType;
};

// The X server answered a request with an error reply; the connection is still usable.
class ErrorReply : public qz_base::ErrorType<ErrorReply> {
 public:
  ErrorReply(std::uint8_t error_code, std::uint8_t major_opcode, std::uint16_t minor_opcode);
  std::uint8_t error_code() const noexcept { return code_; }

 private:
  std::uint8_t code_;
};

// The text of a connection error code of xcb_connection_has_error.
std::string connection_error_text(int code);

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

// One connection to the server named by DISPLAY with its default screen.
struct Display {
  ConnectionPtr connection;
  xcb_screen_t* screen = nullptr;  // points into the connection's setup data
  xcb_window_t root = 0;

  xcb_connection_t* get() const noexcept { return connection.get(); }
};

// Connects to DISPLAY; failures read "connect to X server ($DISPLAY)" with the cause below.
Display connect_display();

// Throws ConnectionLost when the connection has failed.
void check_connection(xcb_connection_t* c);

// Turns the outcome of an xcb *_reply call into an exception: a failed connection gives
// ConnectionLost, an error reply ErrorReply, a missing reply with neither an Error. `reply` is
// returned owned; `error` is freed.
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> take_reply(xcb_connection_t* c, Reply* reply,
                                                        xcb_generic_error_t* error);

void throw_reply_failure(xcb_connection_t* c, xcb_generic_error_t* error);

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> take_reply(xcb_connection_t* c, Reply* reply,
                                                        xcb_generic_error_t* error) {
  if (reply == nullptr) throw_reply_failure(c, error);
  if (error != nullptr) std::free(error);
  return {reply, &std::free};
}

// The outcome of a checked request: nothing, or the exception take_reply would throw.
void check_request(xcb_connection_t* c, xcb_void_cookie_t cookie);

}  // namespace qz_stream::x11
