// Construction, settings and refusals of the capture component, against the scripted library.
#include <string>
#include <vector>

#include "kavex_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// The owner must be in design mode before the component is built, because the constructor decides
// there whether a pump starts; with none running, the call log holds only the constructor's own
// calls.
TEST_F(KavexTest, ConstructorConfiguresTheCardInOrder) {
  scripted_kx::Reset();
  TComponent owner(nullptr);
  owner.SetDesigning(true);
  OpenKavex kavex(&owner);
  // The four kxSetBCHS arguments are brightness, contrast, hue and saturation, and -1 leaves a
  // slot alone, so each call changes one value. The whole list is compared, so an added, dropped
  // or reordered call fails the test.
  const Calls expected = {
      "kxInit()",
      "kxSetVideoStandard(1)",
      "kxSetVideoSource(0)",
      "kxSetBCHS(-1,-1,-1,50)",
      "kxGetBCHS()",
      "kxSetBCHS(-1,-1,50,-1)",
      "kxGetBCHS()",
      "kxSetBCHS(-1,50,-1,-1)",
      "kxGetBCHS()",
      "kxSetBCHS(50,-1,-1,-1)",
      "kxSetImageFlip(1)",
      "kxSetAcqInterlace(0)",
      "kxSetCaptureMode(2)",
      "kxSetField(0)",
      "kxSetAdaptSourceSize(1)",
      "kxSetHorizontalFilter(0)",
      "kxSetErrorDiffusion(0)",
      "kxSetCaptureSize(320,240)",
      "kxSetImageFormat(4)",
  };
  EXPECT_EQ(scripted_kx::TakeCalls(), expected);
  EXPECT_TRUE(kavex.Preview());
  EXPECT_EQ(kavex.Width(), 320);
  EXPECT_EQ(kavex.Height(), 240);
  EXPECT_EQ(kavex.FBytesPerPixel, 3);
  // 320 x 240 pixels at 3 bytes each make 230400; the 40-byte header is not counted.
  EXPECT_EQ(kavex.GetImageSize(), 230400);
}

// Twelve setters run but eleven calls are expected, as SetPreview never reaches the library. The
// bit count is already 24 and is still sent, so a setter must not skip a value that equals the
// current one.
TEST_F(KavexTest, StoredSettingsReachTheLibraryThroughTheSetters) {
  auto kavex = MakeKavex();
  // The main form's stored order.
  kavex->SetPreview(true);
  kavex->SetBitCount(24);
  kavex->SetHorzCenter(4);
  kavex->SetVertCenter(2);
  kavex->SetBrightness(50);
  kavex->SetImageFlip(true);
  kavex->SetAdaptSourceSize(true);
  kavex->SetVideoStandard(kvsNTSC);
  kavex->SetCaptureMode(kcmAuto);
  kavex->SetContrast(50);
  kavex->SetHue(50);
  kavex->SetSaturation(50);
  const Calls expected = {
      "kxSetImageFormat(4)",    "kxSetVideoFraming(4,-1)", "kxSetVideoFraming(-1,2)",
      "kxSetBCHS(50,-1,-1,-1)", "kxSetImageFlip(1)",       "kxSetAdaptSourceSize(1)",
      "kxSetVideoStandard(1)",  "kxSetCaptureMode(2)",     "kxSetBCHS(-1,50,-1,-1)",
      "kxSetBCHS(-1,-1,50,-1)", "kxSetBCHS(-1,-1,-1,50)",
  };
  EXPECT_EQ(scripted_kx::TakeCalls(), expected);
  EXPECT_EQ(kavex->HorzCenter(), 4);
  EXPECT_EQ(kavex->VertCenter(), 2);
}

// The values are changed inside the scripted library, behind the component's back, so a getter
// that answered from a cached copy would fail here.
TEST_F(KavexTest, GettersAskTheLibraryEveryTime) {
  auto kavex = MakeKavex();
  auto& v = scripted_kx::CurrentValues();
  v.hue = 61;
  v.brightness = 12;
  EXPECT_EQ(kavex->Hue(), 61);
  EXPECT_EQ(kavex->Brightness(), 12);
  v.standard = kvsPAL;
  EXPECT_EQ(kavex->VideoStandard(), kvsPAL);
  v.flip = 7;  // anything but 0 is on
  EXPECT_TRUE(kavex->ImageFlip());
  v.flip = 0;
  EXPECT_FALSE(kavex->ImageFlip());
}

// The same number has two meanings: for brightness -1 tells the library to keep its value, while
// for the filter it is khfBest itself and reads back as such. Neither setter may reject or clamp
// it.
TEST_F(KavexTest, MinusOneAndBestPassThrough) {
  auto kavex = MakeKavex();
  kavex->SetBrightness(-1);
  kavex->SetHorizontalFilter(khfBest);
  EXPECT_EQ(scripted_kx::TakeCalls(),
            (Calls{"kxSetBCHS(-1,-1,-1,-1)", "kxSetHorizontalFilter(-1)"}));
  EXPECT_EQ(kavex->Brightness(), 50);  // left alone
  EXPECT_EQ(kavex->HorizontalFilter(), khfBest);
}

TEST_F(KavexTest, BitCountReadsThroughTheFormatTable) {
  auto kavex = MakeKavex();
  // The codes 1 to 10 are all covered, and 0 and 11 are the nearest ones outside that range.
  // Several codes share a depth, so reading maps many to one, while the setter sends a single code
  // for each depth.
  const struct {
    int code;
    int bits;  // 0: refused
  } cases[] = {{1, 8},  {7, 8},  {10, 8}, {2, 16}, {3, 16}, {8, 16}, {4, 24},
               {5, 24}, {6, 24}, {9, 32}, {0, 0},  {11, 0}, {-4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    scripted_kx::CurrentScript().image_format_override = c.code;
    if (c.bits == 0) {
      try {
        kavex->BitCount();
        ADD_FAILURE() << "no exception";
      } catch (const EBitCount& e) {
        EXPECT_EQ(e.Message(), "Invalid Kavex bit count.");
      }
    } else {
      EXPECT_EQ(kavex->BitCount(), c.bits);
    }
  }
}

// The stream holds the 40-byte header followed directly by the pixels. At 16 bits that is 320 x
// 240 x 2 = 153600 bytes of image and a stream of 153640.
TEST_F(KavexTest, BitCountSetterMapsAndRebuilds) {
  auto kavex = MakeKavex();
  const struct {
    int bits, code, bytes_per_pixel, image_size;
  } cases[] = {{16, 2, 2, 153600}, {32, 9, 4, 307200}, {24, 4, 3, 230400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    kavex->SetBitCount(static_cast<std::uint16_t>(c.bits));
    EXPECT_EQ(scripted_kx::TakeCalls(),
              (Calls{"kxSetImageFormat(" + std::to_string(c.code) + ")"}));
    EXPECT_EQ(kavex->FBytesPerPixel, c.bytes_per_pixel);
    EXPECT_EQ(kavex->GetImageSize(), c.image_size);
    EXPECT_EQ(kavex->FStream->Size(), static_cast<std::size_t>(c.image_size + 40));
    EXPECT_EQ(kavex->FBitmapInfoHeader.biSizeImage, static_cast<std::uint32_t>(c.image_size));
    // The address is worked out afresh from the stream after each rebuild, as resizing may move
    // the block; a pointer kept from before SetBitCount must not be used.
    EXPECT_EQ(kavex->FImageBits, static_cast<std::uint8_t*>(kavex->FStream->Memory()) + 40);
  }
}

TEST_F(KavexTest, RefusedBitCountChangesNothing) {
  const struct {
    int bits;
    bool library_refuses;
    const char* message;
    // False where the depth is refused before kxSetImageFormat is called, true where the library
    // itself turns it down.
    bool library_called;
  } cases[] = {
      {8, false, "Implementation: Kavex display bits are only 16, 24, or 32.", false},
      {15, false, "Implementation: Kavex display bits are only 16, 24, or 32.", false},
      {0, false, "Implementation: Kavex display bits are only 16, 24, or 32.", false},
      {32, true, "Fail to set bit count.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    auto kavex = MakeKavex();
    // The refusal is scripted only after MakeKavex, since the constructor also sets an image
    // format and would fail on it.
    scripted_kx::CurrentScript().set_image_format_result = c.library_refuses ? 1 : 0;
    std::uint8_t* bits = kavex->FImageBits;
    try {
      kavex->SetBitCount(static_cast<std::uint16_t>(c.bits));
      ADD_FAILURE() << "no exception";
    } catch (const EBitCount& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(!scripted_kx::TakeCalls().empty(), c.library_called);
    EXPECT_EQ(kavex->FBitCount, 24);
    EXPECT_EQ(kavex->FBytesPerPixel, 3);
    EXPECT_EQ(kavex->FImageBits, bits);
    EXPECT_EQ(kavex->GetImageSize(), 230400);
  }
}

TEST_F(KavexTest, RefusedCaptureSizeChangesNothing) {
  auto kavex = MakeKavex();
  scripted_kx::CurrentScript().set_capture_size_result = 1;
  // An unchanged pointer shows that the library is asked before the frame buffer is rebuilt; the
  // other order would have lost the old picture.
  std::uint8_t* bits = kavex->FImageBits;
  try {
    kavex->SetCaptureSize(TCaptureSize{640, 480});
    ADD_FAILURE() << "no exception";
  } catch (const ECaptureSize& e) {
    EXPECT_EQ(e.Message(), "Fail to set capture size.");
  }
  EXPECT_EQ(kavex->FCaptureSize.Width, 320);
  EXPECT_EQ(kavex->FCaptureSize.Height, 240);
  EXPECT_EQ(kavex->FImageBits, bits);
  EXPECT_EQ(kavex->GetImageSize(), 230400);
}

TEST_F(KavexTest, OversizedFramesAreRefusedBeforeTheLibraryHearsOfThem) {
  auto kavex = MakeKavex();
  // 65535 x 65535 x 24 bits is far past the 32-bit range; 65535 x 1366 x 24 is just past it.
  for (const TCaptureSize size : {TCaptureSize{65535, 65535}, TCaptureSize{65535, 1366}}) {
    EXPECT_THROW(kavex->SetCaptureSize(size), ECaptureSize);
  }
  EXPECT_TRUE(scripted_kx::TakeCalls().empty());
  EXPECT_EQ(kavex->FCaptureSize.Width, 320);
  EXPECT_EQ(kavex->GetImageSize(), 230400);
  // A size that fits at 16 bits but not at 32: the bit count is refused instead.
  kavex->SetBitCount(16);
  // At 16 bits this size comes to 1432332960 bits and is accepted; at 32 bits it doubles to
  // 2864665920, which is too large.
  kavex->SetCaptureSize(TCaptureSize{65535, 1366});
  scripted_kx::TakeCalls();
  try {
    kavex->SetBitCount(32);
    ADD_FAILURE() << "no exception";
  } catch (const EBitCount& e) {
    EXPECT_EQ(e.Message(), "Fail to set bit count.");
  }
  // The message is the same as for a refusal by the library, so only the empty log shows that the
  // check came first.
  EXPECT_TRUE(scripted_kx::TakeCalls().empty());
  EXPECT_EQ(kavex->FBitCount, 16);
  EXPECT_EQ(kavex->GetImageSize(), 65535 * 1366 * 2);
}

TEST_F(KavexTest, CaptureSizeBeforeAnyBitCountBuildsNoFrameBuffer) {
  scripted_kx::Reset();
  TComponent owner(nullptr);
  owner.SetDesigning(true);
  OpenKavex kavex(&owner);
  // Start over as if no bit count had been accepted yet.
  kavex.FBitCountSet = false;
  // Emptying the stream leaves FImageBits pointing at released memory, so it is cleared along with
  // it.
  kavex.FStream->SetSize(0);
  kavex.FImageBits = nullptr;
  kavex.SetCaptureSize(TCaptureSize{160, 120});
  EXPECT_EQ(kavex.FCaptureSize.Width, 160);
  // The size is remembered even though nothing is built; a rebuild needs both flags, so the buffer
  // has to wait for a bit count.
  EXPECT_TRUE(kavex.FSizeSet);
  EXPECT_EQ(kavex.GetImageSize(), 0);
  EXPECT_EQ(kavex.FImageBits, nullptr);
}

TEST_F(KavexTest, AutoSizeTakesTheLibrarysCaptureSize) {
  auto kavex = MakeKavex();
  kavex->SetWidth(10);
  kavex->SetHeight(20);
  // The reported size differs from the 320 x 240 that was set, so the test can tell which of the
  // two the control follows.
  scripted_kx::CurrentScript().reported_width = 400;
  scripted_kx::CurrentScript().reported_height = 300;
  kavex->SetAutoSize(false);
  EXPECT_EQ(kavex->Width(), 10);
  kavex->SetAutoSize(true);
  EXPECT_EQ(kavex->Width(), 400);
  EXPECT_EQ(kavex->Height(), 300);
  // And again after every rebuild.
  kavex->SetWidth(10);
  kavex->SetBitCount(32);
  EXPECT_EQ(kavex->Width(), 400);
}

TEST_F(KavexTest, VideoRectPassesFourIntegersInOrder) {
  auto kavex = MakeKavex();
  EXPECT_EQ(kavex->SetVideoRect(TVideoRect{{1, 2, 3, 4}}), 0);
  // A refusal comes back as the return value instead of an exception, and the rectangle stored by
  // the previous call stays in force.
  EXPECT_EQ(kavex->SetVideoRect(TVideoRect{{-5, 2, 3, 4}}), -1);  // the library's result
  const TVideoRect rect = kavex->GetVideoRect();
  EXPECT_EQ((std::vector<int>(rect.Values, rect.Values + 4)), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(KavexTest, FailedInitThrowsAndGivesEverythingBack) {
  scripted_kx::Script script;
  script.init_result = 3;
  scripted_kx::Reset(script);
  TComponent owner(nullptr);
  try {
    OpenKavex kavex(&owner);
    ADD_FAILURE() << "no exception";
  } catch (const EInit& e) {
    EXPECT_EQ(e.Message(), "Fail to initialize Kavex.");
  }
  // A constructor that throws never has its own destructor run, yet the owner must not be left
  // listing a dead component. There is no kxExit either, because the session never began.
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(scripted_kx::TakeCalls(), (Calls{"kxInit()"}));
}

TEST_F(KavexTest, RefusedStartingSizeShutsTheLibraryDown) {
  scripted_kx::Script script;
  script.set_capture_size_result = 1;
  scripted_kx::Reset(script);
  TComponent owner(nullptr);
  // Here kxInit has succeeded before the size is refused. As the destructor will not run for a
  // half-built object, the constructor itself has to end the session before the exception leaves
  // it.
  EXPECT_THROW(OpenKavex kavex(&owner), ECaptureSize);
  EXPECT_FALSE(scripted_kx::Initialised());
  EXPECT_EQ(scripted_kx::TakeCalls().back(), "kxExit()");
}

TEST_F(KavexTest, DestructionShutsTheLibraryDownOnce) {
  auto kavex = MakeKavex();
  kavex.reset();
  // MakeKavex has already emptied the log, so a single kxExit is all that destruction may add.
  EXPECT_EQ(scripted_kx::TakeCalls(), (Calls{"kxExit()"}));
  EXPECT_EQ(scripted_kx::CallsOutsideSession(), 0);
}

}  // namespace
