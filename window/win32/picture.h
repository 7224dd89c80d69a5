// The skin's pictures on Windows: image files decoded and scaled once by GDI+, kept as
// premultiplied 32-bit bitmaps that the paint only copies. Needs GdiplusStartup to have run
// (GdiplusSession) for as long as any Picture lives.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <memory>
#include <string>

// GDI+ for the process, from construction to destruction.
class GdiplusSession {
 public:
  GdiplusSession();
  ~GdiplusSession();
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;
  bool ok() const { return ok_; }

 private:
  ULONG_PTR token_ = 0;
  bool ok_ = false;
};

class Picture {
 public:
  // The PNG, JPEG or other image at path (UTF-8, '/' between parts, relative to the current
  // directory), scaled to exactly width x height whatever its own size and proportions, or at its
  // own size when width is 0. Empty when the file does not load.
  static Picture load(const std::string& path, int width = 0, int height = 0);

  // The leftmost column of the image at path, scaled to height, repeated width times: a fill
  // that is drawn as wide as it needs to be with drawLeft. Empty when the file does not load.
  static Picture column(const std::string& path, int width, int height);

  bool ok() const { return bitmap_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Draws the picture with its transparency at (x, y), at its own size. An empty picture draws
  // nothing.
  void draw(Gdiplus::Graphics& g, int x, int y) const { drawLeft(g, x, y, width_); }
  // Draws only its leftmost width columns (at most all of them).
  void drawLeft(Gdiplus::Graphics& g, int x, int y, int width) const;

 private:
  std::unique_ptr<Gdiplus::Bitmap> bitmap_;
  int width_ = 0;
  int height_ = 0;
};

// Pixel-exact drawing: nearest-neighbour scaling with pixel centres on whole coordinates, so a
// picture drawn at its own size lands unchanged and a stretched column stays one colour.
void setExactDrawing(Gdiplus::Graphics& g);
