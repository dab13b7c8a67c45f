// Painting the frame is most of what a still costs per frame: a grab that leaves the pixels as
// they were asks for no paint, one that changes any byte does, and a new frame buffer is painted
// on its first frame whatever it holds.
#include <cstdint>

#include "kavex_fixture.h"
#include "platform/application.h"
#include "platform/controls.h"

namespace {

class CountingKavex : public OpenKavex {
 public:
  using OpenKavex::OpenKavex;
  int paints = 0;
  void Paint() override { ++paints; }
};

TEST(KavexRepaint, OnlyAFrameThatChangedIsPaintedAgain) {
  std::size_t at = 0;
  std::uint8_t value = 0;
  scripted_kx::Script script;
  script.grab = [&](std::uint8_t* bits) {
    bits[at] = value;
    return 0;
  };
  scripted_kx::Reset(script);
  TComponent owner(nullptr);
  owner.SetDesigning(true);  // no pump: the test grabs
  TForm form(nullptr);
  form.SetBounds(0, 0, 400, 300);
  auto* kavex = new CountingKavex(&owner);
  kavex->SetParent(&form);
  kavex->SetBounds(0, 0, 320, 240);
  form.Show();
  const auto paints_after_grab = [&](std::size_t where, std::uint8_t what) {
    at = where, value = what;
    const int before = kavex->paints;
    kavex->ReadImage(nullptr);
    Application->ProcessMessages();
    Application->ProcessMessages();
    return kavex->paints - before;
  };
  const std::size_t last = static_cast<std::size_t>(kavex->GetImageSize()) - 1;
  paints_after_grab(0, 0);  // the first frame, and whatever showing the form asked for
  EXPECT_EQ(paints_after_grab(0, 0), 0) << "the same pixels again";
  EXPECT_EQ(paints_after_grab(0, 1), 1) << "the first byte changed";
  EXPECT_EQ(paints_after_grab(0, 1), 0);
  EXPECT_EQ(paints_after_grab(last, 9), 1) << "the last byte changed";
  EXPECT_EQ(paints_after_grab(last, 9), 0);
  kavex->SetBitCount(32);  // a new buffer, of another size
  EXPECT_EQ(paints_after_grab(0, 1), 1) << "the first frame of a new buffer";
  EXPECT_EQ(paints_after_grab(0, 1), 0);
  delete kavex;
}

}  // namespace
