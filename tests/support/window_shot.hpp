// A top-level window's pixels read back from the X server, and a PNG of them: what the program
// runs and its tests look at to see what a viewer window shows.
#pragma once

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz_test::shot {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

class Connection {
 public:
  Connection() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      throw std::runtime_error("cannot connect to the X server");
    }
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

 private:
  xcb_connection_t* c_;
};

inline std::string window_name(const Connection& x, xcb_window_t w) {
  auto* reply = xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  if (!reply) return {};
  std::string name(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return name;
}

// The viewable child of the root window whose name starts with `title`, or none.
inline std::optional<xcb_window_t> find_window(const Connection& x, const std::string& title) {
  auto* tree = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr);
  if (!tree) return std::nullopt;
  std::optional<xcb_window_t> found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* attr = xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), children[i]), nullptr);
    const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attr);
    if (viewable && window_name(x, children[i]).rfind(title, 0) == 0) found = children[i];
  }
  std::free(tree);
  return found;
}

// Waits on the X server's notices, not on a clock, until a viewable child of the root is named
// starting with `title` (mapped or renamed later); none when `limit` passed first.
inline std::optional<xcb_window_t> wait_window(const Connection& x, const std::string& title,
                                               std::chrono::milliseconds limit) {
  const std::uint32_t root_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x.get(), x.root(), XCB_CW_EVENT_MASK, &root_mask);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Every top-level window tells of its renames from here on.
    if (auto* tree = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr)) {
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_change_window_attributes(x.get(), children[i], XCB_CW_EVENT_MASK, &mask);
      }
      std::free(tree);
    }
    xcb_flush(x.get());
    while (auto* event = xcb_poll_for_event(x.get())) std::free(event);
    if (auto found = find_window(x, title)) return found;
    // A notice that came in with the replies above is already queued: look again at once.
    if (auto* queued = xcb_poll_for_queued_event(x.get())) {
      std::free(queued);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{xcb_get_file_descriptor(x.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// A picture of `width` x `height` from Z-pixmap data of a 24-bit visual (4 bytes a pixel,
// blue first); empty when `data` is too short for that size.
inline Image from_zpixmap(const std::uint8_t* data, std::size_t length, std::uint32_t width, std::uint32_t height) {
  Image out;
  if (length < std::size_t(width) * height * 4) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(std::size_t(width) * height * 3);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    out.rgb[3 * i + 0] = data[4 * i + 2];
    out.rgb[3 * i + 1] = data[4 * i + 1];
    out.rgb[3 * i + 2] = data[4 * i + 0];
  }
  return out;
}

namespace detail {
inline Image grab_once(const Connection& x, xcb_window_t window) {
  auto* geo = xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr);
  if (!geo) throw std::runtime_error("window geometry unavailable");
  const std::uint32_t width = geo->width, height = geo->height;
  const bool deep = geo->depth >= 24;
  std::free(geo);
  if (!deep) throw std::runtime_error("window is not 24-bit");
  auto* img = xcb_get_image_reply(
      x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u), nullptr);
  if (!img) throw std::runtime_error("window image unavailable");
  Image out = from_zpixmap(xcb_get_image_data(img), static_cast<std::size_t>(xcb_get_image_data_length(img)), width,
                           height);
  std::free(img);
  if (out.width != width) throw std::runtime_error("window image shorter than its size");
  return out;
}
}  // namespace detail

// The window's pixels (a 24-bit visual, as Xvfb's "WxHx24" screens have). The server refuses
// the picture of a window while it is not viewable or not wholly on the screen, as for a moment
// while it is mapped, moved or resized: a refusal is tried again for up to two seconds.
inline Image grab(const Connection& x, xcb_window_t window) {
  for (int attempt = 0;; ++attempt) {
    try {
      return detail::grab_once(x, window);
    } catch (const std::runtime_error&) {
      if (attempt >= 40) throw;
      ::poll(nullptr, 0, 50);
    }
  }
}

namespace detail {
inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
inline void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
  be32(out, static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  be32(out, crc32(typed.data(), typed.size()));
}
}  // namespace detail

// A PNG of `image`: 8-bit RGB, the pixel rows in stored (uncompressed) deflate blocks. Written
// to a temporary file beside `path`, then renamed.
inline void write_png(const Image& image, const std::string& path) {
  std::vector<std::uint8_t> raw;
  raw.reserve((std::size_t(image.width) * 3 + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);  // no filter
    const auto* row = &image.rgb[std::size_t(y) * image.width * 3];
    raw.insert(raw.end(), row, row + std::size_t(image.width) * 3);
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (last) break;
  }
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  detail::be32(z, (b << 16) | a);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  detail::be32(ihdr, image.width);
  detail::be32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  detail::chunk(png, "IHDR", ihdr);
  detail::chunk(png, "IDAT", z);
  detail::chunk(png, "IEND", {});
  // A temporary of this process's own: two test programs may write the same picture at once.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

// How well `image` matches the host's synthetic test picture shown 1:1 from its top-left
// corner: its red channel is (x + y) mod 256 wherever the moving white square is not. Counts
// the sample points (a grid, away from the wrap of the ramp) that match within `tolerance`.
struct Match {
  int checked = 0;
  int matching = 0;
  std::string first_miss;
};
// The picture is the window's lowest `height` rows: the viewer's title bar lies above it.
inline Match match_synthetic(const Image& image, std::uint32_t width, std::uint32_t height, int tolerance = 24) {
  Match m;
  const std::uint32_t top = image.height > height ? image.height - height : 0;
  for (std::uint32_t y = 8; y < std::min(height, image.height - top); y += 23) {
    for (std::uint32_t x = 8; x < std::min(width, image.width); x += 29) {
      const int want = static_cast<int>((x + y) % 256);
      if (want < 32 || want > 223) continue;
      const Rgb got = image.at(x, y + top);
      if (got.r > 220 && got.g > 220 && got.b > 220) continue;  // the white square
      ++m.checked;
      if (std::abs(got.r - want) <= tolerance) {
        ++m.matching;
      } else if (m.first_miss.empty()) {
        m.first_miss = "at " + std::to_string(x) + "," + std::to_string(y) + " red " + std::to_string(got.r) +
                       " (want " + std::to_string(want) + ") green " + std::to_string(got.g) + " blue " +
                       std::to_string(got.b);
      }
    }
  }
  return m;
}

}  // namespace qz_test::shot
