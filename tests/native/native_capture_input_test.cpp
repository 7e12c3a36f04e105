// Capture, input injection and own-window control through the core on real X servers.
#include "native_test_support.h"

#include "base/errors.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <csignal>
#include <unistd.h>

namespace ostrel::test {
namespace {

using Type = RecordedEvent::Type;

// Rows are packed with no padding, four bytes to a pixel, and alpha is dropped. In a frame 1920
// wide, (480, 270) starts at byte (270 * 1920 + 480) * 4 = 2075520. Nothing checks the range, so x
// and y must lie inside the frame.
Rgb pixelAt(const CapturedFrame &frame, int x, int y)
{
    const auto *p = reinterpret_cast<const unsigned char *>(frame.rgba.constData()) +
                    (std::size_t(y) * frame.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// The tests of this suite share one server, so whatever a test leaves on it, such as a window or a
// changed key mapping, is there for the next one.
class NativeCaptureInputTest : public ::testing::Test {
protected:
    // Held through a pointer so that the server starts when the suite runs, not during static
    // initialisation.
    static void SetUpTestSuite() { s_display = new XvfbDisplay(1280, 800); }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }
    static XvfbDisplay *s_display;
};
XvfbDisplay *NativeCaptureInputTest::s_display = nullptr;

// Compares each pixel of a full capture with the colour computed from the same rectangles that
// were painted. The two single-pixel rectangles, one of them in the last row and column, would
// show a shift or a cropped edge that large areas hide.
TEST_F(NativeCaptureInputTest, CapturesAKnownPatternExactly)
{
    // Channel order shows in colours whose channels all differ.
    const std::vector<ColorRect> rects = {
        {0, 0, 640, 400, {255, 0, 0}},      {640, 0, 640, 400, {0, 255, 0}},
        {0, 400, 640, 400, {0, 0, 255}},    {640, 400, 640, 400, {18, 52, 86}},
        {100, 100, 1, 1, {250, 128, 3}},    {1279, 799, 1, 1, {1, 2, 3}},
    };
    PatternWindow pattern(s_display->name(), 0, 0, 1280, 800, {0, 0, 0}, rects);
    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        EXPECT_EQ(core->displayCount(), 1u);
        auto frame = core->captureRgbaDisplay(0);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width, 1280);
        ASSERT_EQ(frame->height, 800);
        // Fatal on purpose: the loop below reads up to byte 4096000 and would run past a shorter
        // buffer.
        ASSERT_EQ(frame->rgba.size(), 1280 * 800 * 4);
        int mismatches = 0;
        for (int y = 0; y < 800; ++y)
            for (int x = 0; x < 1280; ++x) {
                // The last rectangle that holds the point wins, as with painting in order: (100,
                // 100) lies in the red quarter but is expected to be {250, 128, 3}.
                Rgb expected{};
                for (const ColorRect &r : rects)
                    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
                        expected = r.color;
                const auto *p = reinterpret_cast<const unsigned char *>(frame->rgba.constData()) +
                                (std::size_t(y) * 1280 + x) * 4;
                // Alpha must be opaque too. Mismatches are counted so that a wrong picture gives
                // one failure and not up to a million.
                if (Rgb{p[0], p[1], p[2]} != expected || p[3] != 255)
                    ++mismatches;
            }
        EXPECT_EQ(mismatches, 0);

        // Once the caller lets go of a picture, the next capture reuses its memory.
        const char *first = frame->rgba.constData();
        // The frame has to be released before the next capture, or its memory would still be in
        // use. From here on the old pointer is only compared, never read through.
        frame.reset();
        const auto again = core->captureRgbaDisplay(0);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->rgba.constData(), first);

        // With one monitor, index 1 is the first one out of range.
        EXPECT_THROW(core->captureRgbaDisplay(1), OstrelError) << "no second monitor";
        EXPECT_THROW(core->captureRgbaDisplay(0, 0), OstrelError) << "no width limit of 0";
    });
}

// Sends pointer input through the core and compares it with what a window covering the whole
// screen records.
TEST_F(NativeCaptureInputTest, InjectsPointerButtonsAndWheel)
{
    InputRecorderWindow recorder(s_display->name(), 0, 0, 1280, 800);
    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        // Positions run from 0 to 65535 across the monitor, whatever its size. 32768 is half way,
        // so 640 of 1280; 16384 is a quarter, so 200 of 800; 65535 must land on the last pixel,
        // 1279 and 799, not one beyond it.
        struct Move {
            std::uint16_t x, y;
            int expectedX, expectedY;
        } moves[] = {{0, 0, 0, 0}, {65535, 65535, 1279, 799}, {32768, 16384, 640, 200}};
        for (const Move &m : moves) {
            recorder.clear();
            core->mouseMoveDisplay(0, m.x, m.y);
            // Only the newest event is compared, so intermediate motion does no harm.
            ASSERT_TRUE(recorder.waitFor([&](const auto &events) {
                return !events.empty() && events.back().type == Type::Motion &&
                       events.back().rootX == m.expectedX && events.back().rootY == m.expectedY;
            })) << m.x << "," << m.y;
        }

        recorder.clear();
        // The core numbers buttons 0, 1 and 2, and they must arrive as X buttons 1, 3 and 2: the
        // last two change places.
        core->mouseClick(0);
        core->mouseClick(1);
        core->mouseClick(2);
        core->mouseButton(0, true);
        core->mouseButton(0, false);
        // Positive vertical is down (X button 5), negative horizontal is left (X button 6).
        core->mouseScroll(-2, 3);
        // X has no wheel event, so each wheel step is a press and release of a button. Three
        // clicks and one held button give 8 events, 3 steps down give 6 and 2 steps left give 4:
        // 18 in all, vertical before horizontal although the horizontal amount is the first
        // argument.
        const std::vector<std::pair<Type, unsigned>> expected = {
            {Type::ButtonDown, 1}, {Type::ButtonUp, 1}, {Type::ButtonDown, 3},
            {Type::ButtonUp, 3}, {Type::ButtonDown, 2}, {Type::ButtonUp, 2},
            {Type::ButtonDown, 1}, {Type::ButtonUp, 1}, {Type::ButtonDown, 5},
            {Type::ButtonUp, 5}, {Type::ButtonDown, 5}, {Type::ButtonUp, 5},
            {Type::ButtonDown, 5}, {Type::ButtonUp, 5}, {Type::ButtonDown, 6},
            {Type::ButtonUp, 6}, {Type::ButtonDown, 6}, {Type::ButtonUp, 6}};
        ASSERT_TRUE(recorder.waitFor([&](const auto &e) { return e.size() >= expected.size(); }));
        std::vector<std::pair<Type, unsigned>> seen;
        // Motion is left out, so only the order of presses and releases is compared.
        for (const RecordedEvent &e : recorder.events())
            if (e.type != Type::Motion)
                seen.push_back({e.type, e.button});
        EXPECT_EQ(seen, expected);

        EXPECT_THROW(core->mouseClick(3), OstrelError);
        EXPECT_THROW(core->mouseMoveDisplay(1, 0, 0), OstrelError);
    });
}

// Checks the virtual key table one key at a time, then repeats, modifiers and refused input. The
// second argument of keyEvent is 1 for press, 0 for release and 2 for repeat.
TEST_F(NativeCaptureInputTest, InjectsKeysByVirtualKeyCode)
{
    InputRecorderWindow recorder(s_display->name(), 0, 0, 1280, 800);
    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        // Letters are sent without Shift, so 65 must arrive as XK_a and not XK_A.
        struct Case {
            std::uint16_t vk;
            KeySym keysym;
        } cases[] = {
            {65, XK_a},          {90, XK_z},           {48, XK_0},         {8, XK_BackSpace},
            {9, XK_Tab},         {13, XK_Return},      {27, XK_Escape},    {32, XK_space},
            {33, XK_Prior},      {34, XK_Next},        {35, XK_End},       {36, XK_Home},
            {37, XK_Left},       {38, XK_Up},          {39, XK_Right},     {40, XK_Down},
            {45, XK_Insert},     {46, XK_Delete},      {112, XK_F1},       {123, XK_F12},
            {186, XK_semicolon}, {187, XK_equal},      {188, XK_comma},    {189, XK_minus},
            {190, XK_period},    {191, XK_slash},      {192, XK_grave},    {219, XK_bracketleft},
            {220, XK_backslash}, {221, XK_bracketright}, {222, XK_apostrophe},
            {106, XK_KP_Multiply}, {107, XK_KP_Add},   {109, XK_KP_Subtract}, {111, XK_KP_Divide},
            {91, XK_Super_L},     {92, XK_Super_R},
        };
        // Clearing before each key makes events 0 and 1 belong to that key. The wait is fatal
        // because both are indexed below.
        for (const Case &c : cases) {
            recorder.clear();
            core->keyEvent(c.vk, 1);
            core->keyEvent(c.vk, 0);
            ASSERT_TRUE(recorder.waitFor([](const auto &e) { return e.size() >= 2; }))
                << "vk " << c.vk;
            const auto events = recorder.events();
            EXPECT_EQ(events[0].type, Type::KeyDown);
            EXPECT_EQ(events[0].keysym, c.keysym) << "vk " << c.vk;
            EXPECT_EQ(events[1].type, Type::KeyUp);
        }

        // Right Shift held around a key that repeats: the repeat is another press of the key
        // (with a release before it, as X's own auto-repeat sends it).
        recorder.clear();
        // Five calls must give six events, because the repeat arrives as a release and a press.
        // With Shift down the keysym is XK_A throughout.
        core->keyEvent(161, 1);
        core->keyEvent(65, 1);
        core->keyEvent(65, 2);
        core->keyEvent(65, 0);
        core->keyEvent(161, 0);
        ASSERT_TRUE(recorder.waitFor([](const auto &e) { return e.size() >= 6; }));
        std::vector<std::pair<Type, KeySym>> seen;
        for (const RecordedEvent &e : recorder.events())
            seen.push_back({e.type, e.keysym});
        const std::vector<std::pair<Type, KeySym>> expected = {
            {Type::KeyDown, XK_Shift_R}, {Type::KeyDown, XK_A}, {Type::KeyUp, XK_A},
            {Type::KeyDown, XK_A},       {Type::KeyUp, XK_A},   {Type::KeyUp, XK_Shift_R}};
        EXPECT_EQ(seen, expected);
        // The codes without a side, 16, 17 and 18, must come out as the left-hand key, just like
        // 160, 162 and 164.
        for (const auto &[vk, sym] : std::vector<std::pair<std::uint16_t, KeySym>>{
                 {16, XK_Shift_L}, {160, XK_Shift_L}, {17, XK_Control_L}, {162, XK_Control_L},
                 {163, XK_Control_R}, {18, XK_Alt_L}, {164, XK_Alt_L}}) {
            recorder.clear();
            core->keyEvent(vk, 1);
            core->keyEvent(vk, 0);
            ASSERT_TRUE(recorder.waitFor([](const auto &e) { return e.size() >= 2; }));
            EXPECT_EQ(recorder.events()[0].keysym, sym) << "vk " << vk;
        }

        // Caught by hand because the message, with its status code, is checked as well as the
        // type.
        try {
            core->keyEvent(0xFF, 1);
            ADD_FAILURE() << "an unknown virtual key was accepted";
        } catch (const OstrelError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Keyboard event failed with code 13"));
        }
        // 3 is the first action past press, release and repeat.
        EXPECT_THROW(core->keyEvent(65, 3), OstrelError);
    });
}

// Types text through the core and checks both the characters received and that the server's key
// mapping has as many entries afterwards as before.
TEST_F(NativeCaptureInputTest, TypesAnyUnicodeTextAndRestoresTheKeyboard)
{
    InputRecorderWindow recorder(s_display->name(), 0, 0, 1280, 800);
    // A connection of the test's own, so the mapping is read from the server and not from anything
    // the core keeps.
    Display *probe = XOpenDisplay(s_display->name().c_str());
    ASSERT_NE(probe, nullptr);
    // Counts the filled entries over all keycodes. The table has per entries for each keycode, so
    // codes 8 to 255 with 7 entries each would make 248 * 7 = 1736 to look at. Xlib allocates the
    // table and the caller must free it.
    const auto mappedKeycodes = [&] {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(probe, &min, &max);
        KeySym *syms = XGetKeyboardMapping(probe, KeyCode(min), max - min + 1, &per);
        int mapped = 0;
        for (int i = 0; i < (max - min + 1) * per; ++i)
            mapped += syms[i] != NoSymbol;
        XFree(syms);
        return mapped;
    };
    // Must be taken before any text is typed, as it is the baseline for the check at the end.
    const int mappedBefore = mappedKeycodes();

    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        const QString texts[] = {QStringLiteral("ñ"), QStringLiteral("€"), QStringLiteral("日本"),
                                 QStringLiteral("Hola, Año Nuevo! 2024 ~ €5"),
                                 QStringLiteral("a\tb\n")};
        for (const QString &text : texts) {
            recorder.clear();
            core->inputText(text);
            const std::string expected = text.toStdString();
            // The whole recorded text has to equal the sent text as UTF-8 bytes, so a lost,
            // doubled or extra character makes the wait fail.
            const bool typed = recorder.waitFor([&](const auto &events) {
                std::string got;
                for (const RecordedEvent &e : events)
                    got += e.text;
                return got == expected;
            });
            EXPECT_TRUE(typed) << "expected \"" << expected << "\", got \"" << recorder.text()
                               << "\"";
        }
        // Tab and newline are accepted above, but another control character makes the call fail.
        EXPECT_THROW(core->inputText(QStringLiteral("bell \u0007")), OstrelError);
    });
    EXPECT_EQ(mappedKeycodes(), mappedBefore) << "spare keycodes given back";
    XCloseDisplay(probe);
}

// Text comes out exactly as sent, each character with the modifiers its own key needs and no
// others, whatever this side's keyboard holds at that moment (the viewer sends modifiers as keys,
// and its layout may make with Shift or AltGr what this one makes without), on the layouts our
// users have; and what was held is held again afterwards.
TEST(NativeTextUnderHeldModifiers, TypesExactlyOnEveryLayoutAndKeepsWhatIsHeld)
{
    // The 95 printable ASCII characters, from space to tilde.
    std::string printable;
    for (char c = 0x20; c < 0x7f; ++c)
        printable += c;
    // The letters are typed after the ASCII set; us adds none.
    const struct Layout {
        const char *name;
        std::string letters;
    } layouts[] = {
        {"us", ""}, {"es", "ñÑçÇ€"}, {"de", "äöüÄÖÜß€"}, {"fr", "éèàùçÉ€"},
    };
    // How a row holds its modifiers (virtual keys pressed through the core, AltGr through the
    // display's own key, locks toggled) and the state a key event shows while they are held.
    const struct Held {
        const char *name;
        std::vector<std::uint16_t> keys;
        bool altGr = false;
        std::vector<std::uint16_t> locks;
        unsigned int state = 0;
    } rows[] = {
        {"nothing", {}, false, {}, 0},
        {"Shift", {16}, false, {}, ShiftMask},
        {"Control", {17}, false, {}, ControlMask},
        {"Alt", {18}, false, {}, Mod1Mask},
        {"AltGr", {}, true, {}, Mod5Mask},
        {"Caps Lock", {}, false, {20}, LockMask},
        {"Num Lock", {}, false, {0x90}, Mod2Mask},
        {"Control+Shift+Alt and Caps Lock", {17, 16, 18}, false, {20}, ControlMask | ShiftMask | Mod1Mask | LockMask},
    };
    // Each layout gets a server of its own, so the change stays away from other tests. The layout
    // is set before the recorder opens and the core loads. Four layouts with eight rows make 32
    // runs.
    for (const Layout &layout : layouts) {
        XvfbDisplay display(640, 480);
        display.runClient({"setxkbmap", layout.name});
        InputRecorderWindow recorder(display.name(), 0, 0, 640, 480);
        const std::string text = printable + layout.letters;
        runOnDisplayThread(display.name(), [&] {
            auto core = loadCore();
            ASSERT_TRUE(core);
            for (const Held &held : rows) {
                SCOPED_TRACE(std::string(layout.name) + " with " + held.name + " held");
                // One press and release: it flips a lock key, and for a letter key it is a plain
                // keystroke.
                const auto toggle = [&](std::uint16_t vk) {
                    core->keyEvent(vk, 1);
                    core->keyEvent(vk, 0);
                };
                // Locks are switched first, while no modifier of this row is down.
                for (const std::uint16_t vk : held.locks)
                    toggle(vk);
                for (const std::uint16_t vk : held.keys)
                    core->keyEvent(vk, 1);
                if (held.altGr)
                    display.runClient({"xdotool", "keydown", "ISO_Level3_Shift"});
                // Drops the events of the modifiers just pressed, so that what follows belongs to
                // the text.
                recorder.clear();
                core->inputText(QString::fromStdString(text));
                const bool typed = recorder.waitFor([&](const auto &events) {
                    std::string got;
                    for (const RecordedEvent &e : events)
                        got += e.text;
                    return got == text;
                });
                EXPECT_TRUE(typed) << "got \"" << recorder.text() << "\"";
                // Shift may show because a character can need it, and Num Lock is ignored.
                // Control, Alt, AltGr or Caps Lock in the state of a typed character is a failure.
                for (const RecordedEvent &e : recorder.events())
                    if (e.type == Type::KeyDown && !e.text.empty())
                        EXPECT_EQ(e.state & ~(ShiftMask | Mod2Mask), 0u) << "\"" << e.text << "\" typed with state " << e.state;

                // Still held: a key event after the text carries every modifier again. (The
                // modifier keys pressed again after the text may be recorded after the clear.)
                recorder.clear();
                toggle(65);
                // Finds the first key press that produced text, which passes over the modifier
                // presses recorded around it. The end iterator means there is none yet.
                const auto letter = [](const std::vector<RecordedEvent> &events) {
                    return std::find_if(events.begin(), events.end(), [](const RecordedEvent &e) {
                        return e.type == Type::KeyDown && !e.text.empty();
                    });
                };
                ASSERT_TRUE(recorder.waitFor([&](const auto &e) { return letter(e) != e.end(); }));
                // The state is copied out within this one expression, so the iterator is not kept
                // beyond the events it points into.
                const unsigned int state = letter(recorder.events())->state;
                // The low eight bits are the modifiers, from Shift to Mod5; pointer buttons and
                // the keyboard group lie above them. For the last row Shift 1, Caps Lock 2,
                // Control 4 and Alt 8 must add up to 15.
                EXPECT_EQ(state & ~Mod2Mask & 0xff, held.state & ~Mod2Mask);
                // Num Lock is required only in the row that switched it on; elsewhere it is
                // ignored.
                if (held.state & Mod2Mask)
                    EXPECT_NE(state & Mod2Mask, 0u);

                if (held.altGr)
                    display.runClient({"xdotool", "keyup", "ISO_Level3_Shift"});
                // Released in the reverse of the order pressed, so that the next row starts with
                // nothing held.
                for (auto vk = held.keys.rbegin(); vk != held.keys.rend(); ++vk)
                    core->keyEvent(*vk, 0);
                // A second toggle switches the lock off again.
                for (const std::uint16_t vk : held.locks)
                    toggle(vk);
            }
        });
    }
}

// Puts up a window marked with this process's id, one marked with another id and one already
// hidden, and checks which of them minimise and restore touch.
TEST_F(NativeCaptureInputTest, MinimizesAndRestoresOnlyItsOwnWindows)
{
    Display *client = XOpenDisplay(s_display->name().c_str());
    ASSERT_NE(client, nullptr);
    const Atom pidAtom = XInternAtom(client, "_NET_WM_PID", False);
    // Xlib takes property data of format 32 as an array of long, even where long has 64 bits, so
    // pid has to be an unsigned long and not a 32-bit type.
    const auto makeWindow = [&](unsigned long pid) {
        const Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 10, 10, 200, 100,
                                             0, 0, 0xffffff);
        XChangeProperty(client, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&pid), 1);
        XMapWindow(client, w);
        return w;
    };
    const Window own = makeWindow(static_cast<unsigned long>(getpid()));
    // Process 1 is never the test itself, so this window counts as somebody else's.
    const Window foreign = makeWindow(1);
    const Window hiddenByApp = makeWindow(static_cast<unsigned long>(getpid()));
    XUnmapWindow(client, hiddenByApp);
    // Requests wait in this client's buffer. Without the sync the core, on another connection,
    // could look before the windows exist or the third one is hidden.
    XSync(client, False);
    // Asks the server each time, so it shows the state the core has left behind.
    const auto viewable = [&](Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(client, w, &a);
        return a.map_state == IsViewable;
    };

    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        core->minimizeAppWindow();
        EXPECT_FALSE(viewable(own));
        EXPECT_TRUE(viewable(foreign));
        core->restoreAppWindow();
        EXPECT_TRUE(viewable(own));
        EXPECT_FALSE(viewable(hiddenByApp)) << "a window the application hid stays hidden";
    });

    // Both own windows go while the foreign one stays, so the failure below shows that another
    // process's window does not count as a target.
    XDestroyWindow(client, own);
    XDestroyWindow(client, hiddenByApp);
    XSync(client, False);
    runOnDisplayThread(s_display->name(), [&] {
        auto core = loadCore();
        try {
            core->minimizeAppWindow();
            ADD_FAILURE() << "minimised without an own window";
        } catch (const OstrelError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Window minimize failed with code 12"));
        }
    });
    XDestroyWindow(client, foreign);
    XCloseDisplay(client);
}

// A width limit of 1920 on a 2560 by 1440 display scales by 3/4, so the height must become 1440 *
// 3/4 = 1080.
TEST(NativeCaptureScaling, AWideDisplayIsScaledTo1920KeepingTheAspect)
{
    XvfbDisplay wide(2560, 1440);
    // Four quadrants; scaled by 3/4 their centres keep their colours, within the small loss of
    // libyuv's filtered scaling (flat 255 comes out as 253).
    PatternWindow pattern(wide.name(), 0, 0, 2560, 1440, {0, 0, 0},
                          {{0, 0, 1280, 720, {255, 0, 0}},
                           {1280, 0, 1280, 720, {0, 255, 0}},
                           {0, 720, 1280, 720, {0, 0, 255}},
                           {1280, 720, 1280, 720, {255, 255, 255}}});
    runOnDisplayThread(wide.name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        const auto frame = core->captureRgbaDisplay(0, 1920);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 1920);
        EXPECT_EQ(frame->height, 1080);
        // Allows a difference of 3 in each channel, which takes in the 255 that comes out as 253.
        const auto near = [](Rgb a, Rgb b) {
            return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
        };
        // (480, 270) in the scaled picture is (640, 360) on the display, the middle of the red
        // quarter and far from the edges where filtering mixes colours.
        EXPECT_TRUE(near(pixelAt(*frame, 480, 270), {255, 0, 0}));
        EXPECT_TRUE(near(pixelAt(*frame, 1440, 270), {0, 255, 0}));
        EXPECT_TRUE(near(pixelAt(*frame, 480, 810), {0, 0, 255}));
        EXPECT_TRUE(near(pixelAt(*frame, 1440, 810), {255, 255, 255}));
        const auto native = core->captureRgbaDisplay(0, 4096);
        ASSERT_TRUE(native);
        EXPECT_EQ(native->width, 2560) << "a larger limit leaves the picture as it is";
        // Compared exactly, since an unscaled picture passes through no filter.
        EXPECT_EQ(pixelAt(*native, 640, 360), (Rgb{255, 0, 0}));
    });
}

TEST(NativeCaptureServerLoss, ALostDisplayFailsWithAStatusAndTheProcessLives)
{
    // Once stopped, the display's name must stay dead: the core reconnects on the next call.
    auto display = XvfbDisplay::startOnUnsharedNumber(640, 480);
    runOnDisplayThread(display->name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        // The first capture must succeed, so that the display is lost while the core is already
        // using it.
        ASSERT_TRUE(core->captureRgbaDisplay(0));
        // Xlib's next write to the dead server would raise SIGPIPE, which kills a process that
        // keeps the default disposition; whether a given write hits the closed socket depends on
        // timing, so the disposition itself is checked.
        struct sigaction pipe {};
        // With no new action given, sigaction only reports the current one. It has to be read
        // after the core has been used.
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
        EXPECT_EQ(pipe.sa_handler, SIG_IGN);
        display->stop();
        EXPECT_THROW(core->captureRgbaDisplay(0), OstrelError);
        EXPECT_THROW(core->mouseClick(0), OstrelError);
        // Counting reports a lost display as zero monitors, whereas capture and input throw.
        EXPECT_EQ(core->displayCount(), 0u);
    });
}

// Two monitors of different size side by side make a desktop 1920 + 1280 = 3200 wide. Each index
// must capture and address its own area only.
TEST(NativeCaptureMonitors, TwoMonitorsAreCountedCapturedAndAddressedSeparately)
{
    DummyXorgDisplay xorg({{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1280, 1024}});
    PatternWindow pattern(xorg.name(), 0, 0, 3200, 1080, {0, 0, 0},
                          {{0, 0, 1920, 1080, {255, 0, 0}}, {1920, 0, 1280, 1080, {0, 0, 255}}});
    InputRecorderWindow recorder(xorg.name(), 0, 0, 3200, 1080);
    runOnDisplayThread(xorg.name(), [&] {
        auto core = loadCore();
        ASSERT_TRUE(core);
        ASSERT_EQ(core->displayCount(), 2u);
        const auto left = core->captureRgbaDisplay(0);
        const auto right = core->captureRgbaDisplay(1);
        ASSERT_TRUE(left && right);
        EXPECT_EQ(std::make_pair(left->width, left->height), std::make_pair(1920, 1080));
        EXPECT_EQ(std::make_pair(right->width, right->height), std::make_pair(1280, 1024));

        recorder.clear();
        // Horizontal 0 is the second monitor's left edge, 1920 on the desktop. Vertical 65535 is
        // its last row, 1023, not the 1079 that the taller first monitor would give.
        core->mouseMoveDisplay(1, 0, 65535);
        EXPECT_TRUE(recorder.waitFor([](const auto &events) {
            return !events.empty() && events.back().rootX == 1920 && events.back().rootY == 1023;
        })) << "pointer mapped onto the second monitor";
    });
}

} // namespace
} // namespace ostrel::test
