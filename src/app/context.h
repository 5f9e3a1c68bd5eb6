// The application context: who the program is, the one window it opens, that window's icon and
// the page files the window shows. Built once before the shell exists and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan {

/// The program's version, parsed.
struct AppVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct AppIdentity {
  std::string product_name;  // also the window title
  std::string version_text;
  AppVersion version;
  std::string identifier;  // names the data directory
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
};

/// The window "main". Sizes in logical pixels.
struct MainWindowConfig {
  std::string label = "main";
  std::string start_page = "index.html";
  std::string title;
  double width = 414;
  double height = 860;
  double min_width = 360;
  double min_height = 640;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

/// An image as width x height pixels of 4 bytes each: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbaImage&) const = default;
};

/// The page's files as the shell reads them.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  /// The file at exactly this path (beginning with "/"), decompressed, or none.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  /// Every entry with its stored (compressed) bytes.
  virtual void for_each(
      const std::function<void(std::string_view path, std::string_view stored)>& visit) const = 0;
  /// The content-security-policy hashes of the scripts ("'sha256-…'"); never sent.
  virtual std::vector<std::string> script_hashes() const = 0;
};

struct AppContext {
  AppIdentity identity;
  std::vector<MainWindowConfig> windows;
  /// The window icon as a PNG file; none leaves the system's default icon.
  std::optional<std::string> window_icon_png;
  std::unique_ptr<AssetProvider> assets;
};

/// The asset whose PNG is the window icon on Linux: the page's logo.
inline constexpr std::string_view kWindowIconAsset = "/brand.png";

/// The fixed identity of the program.
AppIdentity app_identity();

/// Builds the whole context around the page's files.
AppContext build_context(std::unique_ptr<AssetProvider> assets);

/// Forwards to build_context; the start-up calls it on the context thread.
AppContext make_context(std::unique_ptr<AssetProvider> assets);

/// The RGBA form of an icon read from a Windows icon resource as 32-bit rows, top row first:
/// each pixel's blue-green-red-alpha becomes red-green-blue-alpha. When no pixel has any
/// alpha, the transparency comes from the mask read the same way: a pixel is opaque where the
/// first byte of its mask pixel is 0 and clear otherwise. None when a buffer is short or the
/// mask is needed but missing; the window then keeps the system's default icon.
std::optional<RgbaImage> icon_rgba_from_bgra(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> color,
                                             std::optional<std::span<const std::uint8_t>> mask);

/// Stack size of the context thread: 8 MiB.
inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;

/// Runs `build` on a new thread with an 8 MiB stack and waits for it. A failure there (an
/// exception) writes one line to standard error and ends the process with exit code 101; a
/// thread that cannot be created ends it with an internal error.
AppContext make_context_on_thread(std::function<AppContext()> build);

}  // namespace larkspan
