// Waits for the first frame with content on the X display of $DISPLAY: every 10 ms it reads
// the largest viewable window below the root and prints the CLOCK_MONOTONIC time (in seconds)
// at which that window first holds more than THRESHOLD distinct colours. An empty window, or
// one painted in its background colour only, holds one or two.
//
//     larkspan-frame-watch THRESHOLD LIMIT_SECONDS    (exit 1 when the limit passes first)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A window may go away or change size between the query and the read.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Window largest_viewable(Display* dpy) {
  Window root_back = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  Window best = 0;
  long best_area = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_back, &parent, &kids, &count) == 0) return 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, kids[i], &a) == 0 || a.map_state != IsViewable ||
        a.c_class != InputOutput) {
      continue;
    }
    const long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) best = kids[i], best_area = area;
  }
  if (kids != nullptr) XFree(kids);
  return best;
}

// Distinct colours of the window, counted up to `cap`.
int colours(Display* dpy, Window w, int cap) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy, w, &a) == 0 || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  // Open addressing over a table far larger than the cap keeps the probe short.
  std::array<std::uint32_t, 1024> seen{};
  std::array<bool, 1024> used{};
  int found = 0;
  for (int y = 0; y < img->height && found <= cap; ++y) {
    for (int x = 0; x < img->width && found <= cap; ++x) {
      const auto px = static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFFu;
      std::size_t slot = (px * 2654435761u) % seen.size();
      while (used[slot] && seen[slot] != px) slot = (slot + 1) % seen.size();
      if (!used[slot]) used[slot] = true, seen[slot] = px, ++found;
    }
  }
  XDestroyImage(img);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s THRESHOLD LIMIT_SECONDS\n", argv[0]);
    return 2;
  }
  const int threshold = std::atoi(argv[1]);
  const double deadline = now_s() + std::atof(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  while (dpy == nullptr && now_s() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dpy = XOpenDisplay(nullptr);
  }
  if (dpy == nullptr) {
    std::fprintf(stderr, "frame watch: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);
  while (now_s() < deadline) {
    // The frame was there when the read began.
    const double read_at = now_s();
    if (const Window w = largest_viewable(dpy); w != 0 && colours(dpy, w, threshold) > threshold) {
      std::printf("%.6f\n", read_at);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}
