#pragma once
// The binding of the native desktop core (libostreldesk_core.so, C interface in
// native/include/ostreldesk_core.h). It opens the library by path, resolves every entry point by
// name, turns failure statuses into exceptions with the product's texts, and frees every record the
// library fills, on every path.
//
// Not thread-safe: each thread that uses the core (the event thread, the capture worker, the
// decoder worker) loads its own binding. The library is never unloaded: other bindings in the
// process may still use it, and its per-thread X connections live until their thread ends.

#include <QByteArray>
#include <QLibrary>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct _OstrelFrameNative;
struct _OstrelBytesNative;

namespace ostrel {

// An RGBA picture, width x 4 bytes a row.
struct CapturedFrame {
    QByteArray rgba;
    int width = 0;
    int height = 0;
};

class NativeDesktopCore {
public:
    // Capture size limit the host uses: pictures wider than this are scaled down.
    static constexpr std::uint32_t kLargestCaptureWidth = 1920;

    // The library beside the running executable; none when it is missing, cannot be opened, or
    // lacks any entry point.
    static std::unique_ptr<NativeDesktopCore> tryLoad();
    // The same from an explicit file path (tests point it at a damaged or foreign library).
    static std::unique_ptr<NativeDesktopCore> tryLoad(const QString &libraryPath);
    // "libostreldesk_core.so" here, "ostreldesk_core.dll" on Windows.
    static QString libraryFileName();

    ~NativeDesktopCore();
    NativeDesktopCore(const NativeDesktopCore &) = delete;
    NativeDesktopCore &operator=(const NativeDesktopCore &) = delete;

    // --- Screen. Failures throw OstrelError("{Operation} failed with code {code}").
    std::uint32_t displayCount();
    // Whether this process may show and control the desktop. `refused` when the desktop's user
    // declined it, or the desktop refused it (Wayland's portal): asking again takes a new process.
    enum class DesktopAccess { allowed, noDesktop, refused };
    DesktopAccess desktopAccess();
    // Monitor `display` as RGBA, at most `largestWidth` wide; none when the core has no picture
    // right now. The returned pixels share a buffer that the next capture reuses once the caller
    // has let go of them, so steady-state capture allocates nothing.
    std::optional<CapturedFrame> captureRgbaDisplay(std::uint32_t display,
                                                    std::uint32_t largestWidth = kLargestCaptureWidth);
    // Where monitor `display` changed since it was last captured (by any thread of this process),
    // in the monitor's own pixels: an empty rectangle when nothing changed, the whole monitor
    // (or larger) when it is not known. None when the core cannot track changes (an older
    // library, no X Damage, no display): the caller must then capture as if all had changed.
    // Cheap and non-blocking, for a decision on every tick.
    std::optional<QRect> displayChangedArea(std::uint32_t display);
    // A descriptor that becomes readable when monitor `display` may have changed, for waiting
    // while the screen stands still instead of asking displayChangedArea on a timer: -1 when a
    // change is known already (capture, do not wait); none when the core cannot give one (an
    // older library, Windows, no change tracking): keep asking then. The descriptor stays the
    // core's, and it may differ after displayChangedArea: ask again before each wait.
    std::optional<int> displayChangeDescriptor(std::uint32_t display);

    // Outcome of captureEncodeDisplay.
    struct CaptureEncodeResult {
        enum class Kind { encoded, noFrame, sizeMismatch } kind = Kind::noFrame;
        QByteArray accessUnit; // encoded: the unit, empty when the encoder produced none
        int width = 0;         // encoded, sizeMismatch: the captured size
        int height = 0;
    };
    // Whether the library has the one-pass capture below (older ones do not).
    bool canCaptureEncode() const noexcept;
    // Captures monitor `display` straight into the input of `encoder` and encodes it: the
    // screen's pixels are converted once, into the encoder's I420 planes. sizeMismatch (nothing
    // captured) when the picture's size is not the encoder's or `encoder` is 0: make one of the
    // reported size and call again. Throws "Screen capture failed with code {code}" and
    // "H.264 encode failed with code {code}"; a library without the entry point throws too.
    CaptureEncodeResult captureEncodeDisplay(std::int64_t encoder, std::uint32_t display,
                                             std::uint32_t largestWidth = kLargestCaptureWidth);

    // --- Input. Buttons 0 left, 1 right, 2 middle; x and y span 0..65535 across the display;
    // key actions 0 up, 1 down, 2 repeat.
    void mouseMoveDisplay(std::uint32_t display, std::uint16_t x, std::uint16_t y);
    void mouseClick(std::uint8_t button);
    void mouseButton(std::uint8_t button, bool down);
    void mouseScroll(std::int16_t horizontal, std::int16_t vertical);
    void keyEvent(std::uint16_t virtualKey, std::uint8_t action);
    void inputText(const QString &text);

    // --- Own windows.
    void minimizeAppWindow();
    void restoreAppWindow();

    // --- Secrets. Failures throw OstrelError with the Spanish message and the core's code.
    QByteArray protectSecret(const QByteArray &plain);
    QByteArray unprotectSecret(const QByteArray &protectedForm);
    // What protects the secrets protected from now on (for telling the user). A library without
    // the optional entry is taken to use its platform's usual protection.
    enum class SecretProtection { keyFile = 1, desktopKeyring = 2, windowsUser = 3 };
    SecretProtection secretProtection();
    // What the user is told protects a remembered password, and that nothing can (no library).
    static QString protectionLine(SecretProtection protection);
    static QString protectionUnavailableText();

    // --- H.264. Handles are 0 when the codec cannot be created.
    std::int64_t videoEncoderCreate(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t frameRate, std::uint32_t bitrate);
    // Whether the library can make an encoder of constant quality under a bit-rate ceiling (older
    // ones cannot); such an encoder, `quality` being x264's rate factor (1 best, 51), or 0 when
    // the library lacks the entry point or refuses the parameters.
    bool canCreateCappedEncoder() const noexcept;
    std::int64_t videoEncoderCreateCapped(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate,
                                          std::uint32_t maxBitrate, std::uint32_t quality);
    // One Annex B access unit; empty when the encoder produced none.
    QByteArray videoEncoderEncode(std::int64_t handle, const QByteArray &rgba);
    void videoEncoderRequestKeyframe(std::int64_t handle);
    void videoEncoderDestroy(std::int64_t handle);
    std::int64_t videoDecoderCreateWithHeader(const QByteArray &header, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t frameRate);
    // The picture of one access unit, or none (damaged unit, no picture yet): never throws for a
    // bad unit. Pixels share a reused buffer as with captureRgbaDisplay.
    std::optional<CapturedFrame> videoDecoderDecode(std::int64_t handle,
                                                    const QByteArray &accessUnit);
    // Whether the library can decode into a caller's picture (older ones cannot), and whether
    // also in B, G, R order.
    bool canDecodeInto() const noexcept;
    bool canDecodeIntoBgrx() const noexcept;
    // The bytes of a pixel: R, G, B, 255 (QImage::Format_RGBX8888) or B, G, R, 255
    // (QImage::Format_RGB32 on little-endian machines, which Qt draws on X11 without converting).
    enum class PixelOrder { rgbx, bgrx };
    // Decodes one access unit into the caller's picture of width x height (rows `stride` bytes
    // apart) in `order`, converted and scaled in one pass; the decoded picture's own size, or
    // none when the unit gave no picture (then the buffer is untouched). Never throws for a bad
    // unit; a library without the entry point gives none.
    std::optional<QSize> videoDecoderDecodeInto(std::int64_t handle, const QByteArray &accessUnit,
                                                uchar *rgba, qsizetype stride, int width, int height,
                                                PixelOrder order = PixelOrder::rgbx);
    void videoDecoderDestroy(std::int64_t handle);

    // --- Identity (texts copied out of the library).
    QString localId();
    QString temporaryPassword();
    QString coreVersion();
    std::uint16_t protocolVersion();

private:
    struct Api;
    explicit NativeDesktopCore(std::unique_ptr<QLibrary> library, std::unique_ptr<Api> api);
    // Copies a filled frame record into `reuse` (see captureRgbaDisplay) and returns the frame.
    static CapturedFrame copyFrame(const _OstrelFrameNative &record, QByteArray &reuse);

    std::unique_ptr<QLibrary> m_library;
    std::unique_ptr<Api> m_api;
    QByteArray m_captureBuffer;
    QByteArray m_decodeBuffer;
};

} // namespace ostrel
