#include "window/win32/picture.h"

#include <cstdint>

#include "platform/win32/wide.h"

GdiplusSession::GdiplusSession() {
  Gdiplus::GdiplusStartupInput input;
  ok_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
}

GdiplusSession::~GdiplusSession() {
  if (ok_) Gdiplus::GdiplusShutdown(token_);
}

void setExactDrawing(Gdiplus::Graphics& g) {
  g.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
  g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  g.SetCompositingMode(Gdiplus::CompositingModeSourceOver);
  g.SetSmoothingMode(Gdiplus::SmoothingModeNone);
}

namespace {

// Stretching samples the source's edge pixels for the destination's edges rather than the
// transparency beyond them.
void drawClamped(Gdiplus::Graphics& g, Gdiplus::Image& image, int x, int y, int width, int height) {
  Gdiplus::ImageAttributes edges;
  edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
  g.DrawImage(&image, Gdiplus::Rect(x, y, width, height), 0, 0,
              static_cast<INT>(image.GetWidth()), static_cast<INT>(image.GetHeight()),
              Gdiplus::UnitPixel, &edges);
}

}  // namespace

Picture Picture::load(const std::string& path, int width, int height) {
  Picture picture;
  const std::wstring wide = platform::win32::systemPath(path);
  if (wide.empty()) return picture;
  // The file stays open while its decoder lives, so it is copied out and let go at once.
  Gdiplus::Bitmap file(wide.c_str());
  if (file.GetLastStatus() != Gdiplus::Ok || file.GetWidth() == 0 || file.GetHeight() == 0)
    return picture;
  if (width <= 0 || height <= 0) {
    width = static_cast<int>(file.GetWidth());
    height = static_cast<int>(file.GetHeight());
  }
  auto bitmap = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppPARGB);
  if (bitmap->GetLastStatus() != Gdiplus::Ok) return picture;
  {
    Gdiplus::Graphics g(bitmap.get());
    if (g.GetLastStatus() != Gdiplus::Ok) return picture;
    setExactDrawing(g);
    g.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
    drawClamped(g, file, 0, 0, width, height);
  }
  picture.bitmap_ = std::move(bitmap);
  picture.width_ = width;
  picture.height_ = height;
  return picture;
}

Picture Picture::column(const std::string& path, int width, int height) {
  Picture source = load(path, 1, height);
  if (!source.ok() || width <= 0) return Picture();
  // Copied pixel by pixel once: stretching one column on each paint would leave the edge columns
  // to the scaler's idea of what lies beyond the source.
  auto bitmap = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppPARGB);
  const Gdiplus::Rect all(0, 0, width, height);
  Gdiplus::BitmapData pixels;
  if (bitmap->GetLastStatus() != Gdiplus::Ok ||
      bitmap->LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat32bppPARGB, &pixels) !=
          Gdiplus::Ok)
    return Picture();
  for (int y = 0; y < height; ++y) {
    Gdiplus::Color colour;
    source.bitmap_->GetPixel(0, y, &colour);
    const Gdiplus::ARGB argb = colour.GetValue();
    auto* row = reinterpret_cast<uint32_t*>(static_cast<char*>(pixels.Scan0) + y * pixels.Stride);
    for (int x = 0; x < width; ++x) row[x] = argb;
  }
  bitmap->UnlockBits(&pixels);
  Picture picture;
  picture.bitmap_ = std::move(bitmap);
  picture.width_ = width;
  picture.height_ = height;
  return picture;
}

void Picture::drawLeft(Gdiplus::Graphics& g, int x, int y, int width) const {
  if (!bitmap_ || width <= 0) return;
  if (width > width_) width = width_;
  // Source and destination of one size: a plain copy with the bitmap's transparency.
  g.DrawImage(bitmap_.get(), Gdiplus::Rect(x, y, width, height_), 0, 0, width, height_,
              Gdiplus::UnitPixel);
}
