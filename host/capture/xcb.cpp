/*
 * Opens an X connection and turns xcb's error codes and error replies into exceptions.
 * connect_display checks the connection before it reads the setup data. On a live connection,
 * check_connection, check_request and throw_reply_failure tell a lost link (ConnectionLost) from a
 * refused request (ErrorReply).
 */
#include "host/capture/xcb.hpp"

#include <cstdlib>

#include <fmt/core.h>

namespace qz_stream::x11 {

ErrorReply::ErrorReply(std::uint8_t error_code, std::uint8_t major_opcode, std::uint16_t minor_opcode)
    : ErrorType(fmt::format("X error {} (request {}.{})", error_code, major_opcode, minor_opcode)),
      code_(error_code) {}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "X connection broken (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "X connection closed: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "X connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "X connection closed: request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "DISPLAY could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "X connection closed: file descriptor passing failed";
    default: return fmt::format("X connection error {}", code);
  }
}

Display connect_display() {
  return qz_base::with_context("connect to X server ($DISPLAY)", [] {
    int screen_number = 0;
    ConnectionPtr connection(xcb_connect(nullptr, &screen_number));
    // xcb_connect returns an object even when it fails, so the error code tells success, not the
    // pointer; the owner above still disconnects it on a throw.
    if (int code = xcb_connection_has_error(connection.get()); code != 0) {
      throw ConnectionLost(connection_error_text(code));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // With two screens, number 1 steps once and leaves rem at 1, while number 2 runs down to 0 and
    // is refused below.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (screen_number < 0 || it.rem <= 0 || it.data == nullptr) {
      qz_base::fail("the X server has no screen {}", screen_number);
    }
    Display d;
    d.screen = it.data;
    d.root = it.data->root;
    d.connection = std::move(connection);
    return d;
  });
}

void check_connection(xcb_connection_t* c) {
  if (int code = xcb_connection_has_error(c); code != 0) throw ConnectionLost(connection_error_text(code));
}

void throw_reply_failure(xcb_connection_t* c, xcb_generic_error_t* error) {
  if (error != nullptr) {
    // The codes are copied into the exception before the reply is freed.
    ErrorReply e(error->error_code, error->major_code, error->minor_code);
    std::free(error);
    throw e;
  }
  check_connection(c);
  throw qz_base::Error("no reply from the X server");
}

void check_request(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // xcb_request_check gives null both for success and for a broken connection, so a null result
  // still needs the check below.
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) throw_reply_failure(c, error);
  check_connection(c);
}

}  // namespace qz_stream::x11
