/*
 * Wraps the native core's C library in a C++ class. tryLoad opens the library and fills the Api
 * table with its entry points; the methods then forward to that table and turn status codes into
 * exceptions, empty optionals or enum values. Buffers the library returns are copied into Qt types
 * and handed back to its free functions by the record classes. Entry points are either required,
 * where one missing makes loading fail, or optional, where the methods test for null before
 * calling. Captured and decoded pictures go through two buffers kept in the object, so calls on
 * one instance share state.
 */
#include "core/native_desktop_core.h"

#include "base/errors.h"
// The core's C header is the contract; it lives with the core, outside the application's tree.
#include "../../native/include/ostreldesk_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace ostrel {
namespace {

// The operation name is English text for the message, as in "Mouse move failed with code 3". Being
// noreturn, it can end a switch branch in a function that returns a value.
[[noreturn]] void raise(const char *operation, std::int32_t status)
{
    throw OstrelError(QStringLiteral("%1 failed with code %2")
                          .arg(QLatin1String(operation))
                          .arg(status));
}

// Adds the code and the final period itself, so the message must come without one: the result ends
// in "(código 5)." for status 5.
[[noreturn]] void raiseSecret(const QString &message, std::int32_t status)
{
    throw OstrelError(QStringLiteral("%1 (código %2).").arg(message).arg(status));
}

// The secret messages, as the product words them.
const QString &protectMessage()
{
#ifdef Q_OS_WIN
    static const QString text = QString::fromUtf8("No fue posible proteger la contraseña en Windows");
#else
    static const QString text = QString::fromUtf8("No fue posible proteger la contraseña en este equipo");
#endif
    return text;
}
const QString &unprotectMessage()
{
    static const QString text = QString::fromUtf8("No fue posible recuperar la contraseña guardada");
    return text;
}

} // namespace

// One pointer for each entry point, valid while the library stays loaded. The signatures must
// agree with the C header by hand, because binding casts the resolved address to whatever type is
// declared here and no compiler check would catch a difference.
struct NativeDesktopCore::Api {
    uint32_t (*displayCount)(void);
    // Optional despite its place among the required entries: tryLoad binds it with bindOptional,
    // and desktopAccess() has a fallback for null.
    int32_t (*desktopAccess)(void) = nullptr;
    int32_t (*captureRgbaDisplay)(uint32_t, uint32_t, _OstrelFrameNative *);
    int32_t (*mouseMoveDisplay)(uint32_t, uint16_t, uint16_t);
    int32_t (*mouseClick)(uint8_t);
    int32_t (*mouseButton)(uint8_t, uint8_t);
    int32_t (*mouseScroll)(int16_t, int16_t);
    int32_t (*keyEvent)(uint16_t, uint8_t);
    int32_t (*inputText)(const char *);
    int32_t (*minimizeAppWindow)(void);
    int32_t (*restoreAppWindow)(void);
    int32_t (*protectSecret)(const uint8_t *, int64_t, _OstrelBytesNative *);
    int32_t (*unprotectSecret)(const uint8_t *, int64_t, _OstrelBytesNative *);
    int64_t (*videoEncoderCreate)(uint32_t, uint32_t, uint32_t, uint32_t);
    int32_t (*videoEncoderEncode)(int64_t, const uint8_t *, int64_t, _OstrelBytesNative *);
    int32_t (*videoEncoderRequestKeyframe)(int64_t);
    void (*videoEncoderDestroy)(int64_t);
    int64_t (*videoDecoderCreateWithHeader)(const uint8_t *, int64_t, uint32_t, uint32_t,
                                            uint32_t);
    int32_t (*videoDecoderDecode)(int64_t, const uint8_t *, int64_t, _OstrelFrameNative *);
    void (*videoDecoderDestroy)(int64_t);
    void (*frameFree)(_OstrelFrameNative *);
    void (*bytesFree)(_OstrelBytesNative *);
    const char *(*localId)(void);
    const char *(*temporaryPassword)(void);
    const char *(*coreVersion)(void);
    uint16_t (*protocolVersion)(void);
    // Optional: null with a library that predates them.
    int32_t (*displayChangedArea)(uint32_t, _OstrelRectNative *);
    int32_t (*captureEncodeDisplay)(int64_t, uint32_t, uint32_t, _OstrelBytesNative *, uint32_t *,
                                    uint32_t *);
    int32_t (*videoDecoderDecodeInto)(int64_t, const uint8_t *, int64_t, uint8_t *, int32_t,
                                      uint32_t, uint32_t, uint32_t *, uint32_t *);
    int32_t (*videoDecoderDecodeIntoBgrx)(int64_t, const uint8_t *, int64_t, uint8_t *, int32_t,
                                          uint32_t, uint32_t, uint32_t *, uint32_t *);
    int64_t (*videoEncoderCreateCapped)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    int32_t (*secretProtectionKind)();
    int32_t (*displayChangeDescriptor)(uint32_t, int32_t *);
};

namespace {

// Owns a record for the duration of one call: zero-filled before, freed through the library after.
class FrameRecord {
public:
    // The destructor passes the record to the library whatever the call's status was, so the zero
    // fill makes sure that a call which failed early does not leave indeterminate pointers to be
    // freed.
    explicit FrameRecord(void (*free)(_OstrelFrameNative *)) : m_free(free)
    {
        std::memset(&record, 0, sizeof record);
    }
    // Runs during exception unwinding too, so methods can raise after a failed call without
    // freeing anything first. A copy of this object would free the same buffer twice.
    ~FrameRecord() { m_free(&record); }
    _OstrelFrameNative record;

private:
    void (*m_free)(_OstrelFrameNative *);
};

class BytesRecord {
public:
    explicit BytesRecord(void (*free)(_OstrelBytesNative *)) : m_free(free)
    {
        std::memset(&record, 0, sizeof record);
    }
    ~BytesRecord() { m_free(&record); }
    // Gives the caller bytes that outlive the record: the return value is built before the
    // destructor frees the library's buffer. Null data or a length of zero or less becomes an
    // empty array.
    QByteArray copy() const
    {
        if (!record.data || record.length <= 0)
            return {};
        return QByteArray(reinterpret_cast<const char *>(record.data), qsizetype(record.length));
    }
    _OstrelBytesNative record;

private:
    void (*m_free)(_OstrelBytesNative *);
};

} // namespace

QString NativeDesktopCore::libraryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("ostreldesk_core.dll");
#else
    return QStringLiteral("libostreldesk_core.so");
#endif
}

std::unique_ptr<NativeDesktopCore> NativeDesktopCore::tryLoad()
{
    return tryLoad(QDir(QCoreApplication::applicationDirPath()).filePath(libraryFileName()));
}

std::unique_ptr<NativeDesktopCore> NativeDesktopCore::tryLoad(const QString &libraryPath)
{
    // The exact file only: no search path, no name decoration, so a library elsewhere on the
    // system is never picked up instead.
    auto library = std::make_unique<QLibrary>();
    library->setFileName(QFileInfo(libraryPath).absoluteFilePath());
    {
        // Worker threads load the core of their own while the event thread may load it too:
        // QLibrary's first load of a file is not safe to race (both loads take the library's
        // reference, and one is never given back).
        static std::mutex loading;
        const std::lock_guard lock(loading);
        // The lock covers only the first load of the file. Resolving names below happens after it
        // is released.
        if (!QFileInfo(libraryPath).isFile() || !library->load())
            return nullptr;
    }

    auto api = std::make_unique<Api>();
    bool complete = true;
    // The slot's declared type decides the cast, so each name must be paired with the right
    // member. Binding goes on after a missing name; the failure is only remembered in complete and
    // acted on once, at the end.
    const auto bind = [&](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->resolve(name));
        complete = complete && slot != nullptr;
    };
    bind(api->displayCount, "ostreldesk_display_count");
    bind(api->captureRgbaDisplay, "ostreldesk_capture_rgba_display");
    bind(api->mouseMoveDisplay, "ostreldesk_mouse_move_display");
    bind(api->mouseClick, "ostreldesk_mouse_click");
    bind(api->mouseButton, "ostreldesk_mouse_button");
    bind(api->mouseScroll, "ostreldesk_mouse_scroll");
    bind(api->keyEvent, "ostreldesk_key_event");
    bind(api->inputText, "ostreldesk_input_text");
    bind(api->minimizeAppWindow, "ostreldesk_minimize_app_window");
    bind(api->restoreAppWindow, "ostreldesk_restore_app_window");
    bind(api->protectSecret, "ostreldesk_protect_secret");
    bind(api->unprotectSecret, "ostreldesk_unprotect_secret");
    bind(api->videoEncoderCreate, "ostreldesk_video_encoder_create");
    bind(api->videoEncoderEncode, "ostreldesk_video_encoder_encode");
    bind(api->videoEncoderRequestKeyframe, "ostreldesk_video_encoder_request_keyframe");
    bind(api->videoEncoderDestroy, "ostreldesk_video_encoder_destroy");
    bind(api->videoDecoderCreateWithHeader, "ostreldesk_video_decoder_create_with_header");
    bind(api->videoDecoderDecode, "ostreldesk_video_decoder_decode");
    bind(api->videoDecoderDestroy, "ostreldesk_video_decoder_destroy");
    bind(api->frameFree, "ostreldesk_frame_free");
    bind(api->bytesFree, "ostreldesk_bytes_free");
    bind(api->localId, "ostreldesk_local_id");
    bind(api->temporaryPassword, "ostreldesk_temporary_password");
    bind(api->coreVersion, "ostreldesk_core_version");
    bind(api->protocolVersion, "ostreldesk_protocol_version");
    // Leaves complete alone, so a missing name just means a null slot. Any method using such a
    // slot must test it first.
    const auto bindOptional = [&](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->resolve(name));
    };
    bindOptional(api->displayChangedArea, "ostreldesk_display_changed_area");
    bindOptional(api->captureEncodeDisplay, "ostreldesk_capture_encode_display");
    bindOptional(api->videoDecoderDecodeInto, "ostreldesk_video_decoder_decode_into");
    bindOptional(api->videoDecoderDecodeIntoBgrx, "ostreldesk_video_decoder_decode_into_bgrx");
    bindOptional(api->videoEncoderCreateCapped, "ostreldesk_video_encoder_create_capped");
    bindOptional(api->secretProtectionKind, "ostreldesk_secret_protection_kind");
    bindOptional(api->desktopAccess, "ostreldesk_desktop_access");
    bindOptional(api->displayChangeDescriptor, "ostreldesk_display_change_descriptor");
    if (!complete)
        return nullptr; // left loaded: unloading under other bindings of the process is unsafe
    return std::unique_ptr<NativeDesktopCore>(
        new NativeDesktopCore(std::move(library), std::move(api)));
}

NativeDesktopCore::NativeDesktopCore(std::unique_ptr<QLibrary> library, std::unique_ptr<Api> api)
    : m_library(std::move(library)), m_api(std::move(api))
{
}

// Api is complete only in this source file, and destroying its unique_ptr needs the complete type.
NativeDesktopCore::~NativeDesktopCore() = default;

// An empty result means that the library lacks the entry or reported a failure. A result of -1
// means that the call succeeded but gave no descriptor, since every negative value is folded into
// -1.
std::optional<int> NativeDesktopCore::displayChangeDescriptor(std::uint32_t display)
{
    if (!m_api->displayChangeDescriptor)
        return std::nullopt;
    std::int32_t descriptor = -1;
    if (m_api->displayChangeDescriptor(display, &descriptor) != OSTRELDESK_STATUS_OK)
        return std::nullopt;
    return descriptor < 0 ? -1 : int(descriptor);
}

// Callers must have checked that data is not null and that length is positive and matches the
// size. The returned frame shares its bytes with reuse: while the caller keeps it, isDetached() is
// false and the next picture gets a new buffer; once it is dropped, a picture of equal length is
// written into the same memory.
CapturedFrame NativeDesktopCore::copyFrame(const _OstrelFrameNative &record, QByteArray &reuse)
{
    const qsizetype length = qsizetype(record.length);
    // Reused only when nobody else holds the previous picture; otherwise a fresh buffer, and the
    // caller's picture stays untouched.
    if (reuse.size() != length || !reuse.isDetached())
        reuse = QByteArray(length, Qt::Uninitialized);
    std::memcpy(reuse.data(), record.data, std::size_t(length));
    return CapturedFrame{reuse, int(record.width), int(record.height)};
}

// Keeps two answers apart: no value means the changed area is unknown, while an empty rectangle
// means the library reported that nothing changed. A caller that mixed them up could skip a
// picture it needs.
std::optional<QRect> NativeDesktopCore::displayChangedArea(std::uint32_t display)
{
    if (!m_api->displayChangedArea)
        return std::nullopt;
    _OstrelRectNative area{};
    if (m_api->displayChangedArea(display, &area) != OSTRELDESK_STATUS_OK)
        return std::nullopt;
    if (area.width == 0 || area.height == 0)
        return QRect();
    // QRect adds position and size in int, so the size is held to 1073741823, half the int range.
    // A reported width of 4294967295 becomes that value instead of turning negative in the
    // conversion.
    const auto clamp = [](std::uint32_t v) {
        return int(std::min<std::uint32_t>(v, std::numeric_limits<int>::max() / 2));
    };
    return QRect(area.x, area.y, clamp(area.width), clamp(area.height));
}

bool NativeDesktopCore::canCaptureEncode() const noexcept
{
    return m_api->captureEncodeDisplay != nullptr;
}

NativeDesktopCore::CaptureEncodeResult NativeDesktopCore::captureEncodeDisplay(
    std::int64_t encoder, std::uint32_t display, std::uint32_t largestWidth)
{
    // Callers are expected to ask canCaptureEncode() first; without the entry this throws rather
    // than reporting an ordinary result.
    if (!m_api->captureEncodeDisplay)
        raise("Screen capture", OSTRELDESK_STATUS_UNSUPPORTED);
    BytesRecord unit(m_api->bytesFree);
    std::uint32_t width = 0, height = 0;
    const std::int32_t status =
        m_api->captureEncodeDisplay(encoder, display, largestWidth, &unit.record, &width, &height);
    // The size is stored before the status is examined, so a sizeMismatch result also carries
    // whatever dimensions the library wrote. They stay 0 when it wrote none.
    CaptureEncodeResult result;
    result.width = int(width);
    result.height = int(height);
    switch (status) {
    case OSTRELDESK_STATUS_OK:
        result.kind = CaptureEncodeResult::Kind::encoded;
        result.accessUnit = unit.copy();
        return result;
    case OSTRELDESK_STATUS_NO_FRAME:
        result.kind = CaptureEncodeResult::Kind::noFrame;
        return result;
    case OSTRELDESK_STATUS_SIZE_MISMATCH:
        result.kind = CaptureEncodeResult::Kind::sizeMismatch;
        return result;
    // Codec and handle failures carry the same operation name as videoEncoderEncode, so the error
    // text tells an encoder problem from a capture problem although one call does both.
    case OSTRELDESK_STATUS_CODEC_FAILURE:
    case OSTRELDESK_STATUS_INVALID_HANDLE:
        raise("H.264 encode", status);
    default:
        raise("Screen capture", status);
    }
}

std::uint32_t NativeDesktopCore::displayCount()
{
    return m_api->displayCount();
}

NativeDesktopCore::DesktopAccess NativeDesktopCore::desktopAccess()
{
    // Without the entry, the display count stands in for it: at least one display counts as
    // allowed, zero as no desktop. This fallback cannot report a refusal.
    const std::int32_t status = m_api->desktopAccess
                                    ? m_api->desktopAccess()
                                    : (m_api->displayCount() > 0 ? OSTRELDESK_STATUS_OK : OSTRELDESK_STATUS_NO_DISPLAY);
    switch (status) {
    case OSTRELDESK_STATUS_OK:
        return DesktopAccess::allowed;
    case OSTRELDESK_STATUS_NOT_ALLOWED:
        return DesktopAccess::refused;
    // Every other status, failures included, is reported as having no desktop; this method does
    // not raise on a status.
    default:
        return DesktopAccess::noDesktop;
    }
}

std::optional<CapturedFrame> NativeDesktopCore::captureRgbaDisplay(std::uint32_t display,
                                                                   std::uint32_t largestWidth)
{
    FrameRecord frame(m_api->frameFree);
    const std::int32_t status = m_api->captureRgbaDisplay(display, largestWidth, &frame.record);
    // Having no frame is a normal outcome and must be tested before the general status check,
    // which would throw for it.
    if (status == OSTRELDESK_STATUS_NO_FRAME)
        return std::nullopt;
    if (status != OSTRELDESK_STATUS_OK)
        raise("Screen capture", status);
    const _OstrelFrameNative &r = frame.record;
    // copyFrame trusts length, so it has to equal width times height times 4 exactly; 1920x1080
    // requires 8294400. The product is computed in 64 bits so that large dimensions do not wrap.
    if (!r.data || r.length <= 0 || r.width == 0 || r.height == 0 ||
        r.length != std::int64_t(r.width) * r.height * 4)
        throw OstrelError(QStringLiteral("Screen capture returned an empty or inconsistent frame"));
    return copyFrame(r, m_captureBuffer);
}

void NativeDesktopCore::mouseMoveDisplay(std::uint32_t display, std::uint16_t x, std::uint16_t y)
{
    // The input and window calls share this pattern: zero is success and any other status is
    // raised with the operation's name. The arguments go to the library unchanged, without a range
    // check here.
    if (const std::int32_t status = m_api->mouseMoveDisplay(display, x, y))
        raise("Mouse move", status);
}

void NativeDesktopCore::mouseClick(std::uint8_t button)
{
    if (const std::int32_t status = m_api->mouseClick(button))
        raise("Mouse click", status);
}

void NativeDesktopCore::mouseButton(std::uint8_t button, bool down)
{
    if (const std::int32_t status = m_api->mouseButton(button, down ? 1 : 0))
        raise("Mouse button", status);
}

void NativeDesktopCore::mouseScroll(std::int16_t horizontal, std::int16_t vertical)
{
    if (const std::int32_t status = m_api->mouseScroll(horizontal, vertical))
        raise("Mouse scroll", status);
}

void NativeDesktopCore::keyEvent(std::uint16_t virtualKey, std::uint8_t action)
{
    if (const std::int32_t status = m_api->keyEvent(virtualKey, action))
        raise("Keyboard event", status);
}

void NativeDesktopCore::inputText(const QString &text)
{
    // The named array keeps the bytes alive during the call. The entry takes no length, so the
    // text is passed as a zero-terminated UTF-8 string.
    const QByteArray utf8 = text.toUtf8();
    if (const std::int32_t status = m_api->inputText(utf8.constData()))
        raise("Text input", status);
}

void NativeDesktopCore::minimizeAppWindow()
{
    if (const std::int32_t status = m_api->minimizeAppWindow())
        raise("Window minimize", status);
}

void NativeDesktopCore::restoreAppWindow()
{
    if (const std::int32_t status = m_api->restoreAppWindow())
        raise("Window restore", status);
}

QByteArray NativeDesktopCore::protectSecret(const QByteArray &plain)
{
    // Declared before the call so that its destructor frees the output both on return and when
    // raiseSecret throws.
    BytesRecord out(m_api->bytesFree);
    const std::int32_t status =
        m_api->protectSecret(reinterpret_cast<const uint8_t *>(plain.constData()),
                             plain.size(), &out.record);
    if (status != OSTRELDESK_STATUS_OK)
        raiseSecret(protectMessage(), status);
    return out.copy();
}

NativeDesktopCore::SecretProtection NativeDesktopCore::secretProtection()
{
    // A library without this entry gives 0. A kind that matches none of the cases below falls back
    // to the platform's default, the Windows user on Windows and the key file elsewhere.
    const std::int32_t kind = m_api->secretProtectionKind ? m_api->secretProtectionKind() : 0;
    switch (kind) {
    case OSTRELDESK_PROTECTION_KEY_FILE: return SecretProtection::keyFile;
    case OSTRELDESK_PROTECTION_DESKTOP_KEYRING: return SecretProtection::desktopKeyring;
    case OSTRELDESK_PROTECTION_WINDOWS_USER: return SecretProtection::windowsUser;
    default:
#ifdef Q_OS_WIN
        return SecretProtection::windowsUser;
#else
        return SecretProtection::keyFile;
#endif
    }
}

QString NativeDesktopCore::protectionLine(SecretProtection protection)
{
    switch (protection) {
    case SecretProtection::windowsUser: return QString::fromUtf8("Protegida con el cifrado de Windows.");
    case SecretProtection::desktopKeyring: return QString::fromUtf8("Protegida con el llavero del escritorio.");
    // The key file line is returned after the switch, so a value outside the enumeration also gets
    // a text.
    case SecretProtection::keyFile: break;
    }
    return QString::fromUtf8("Protegida con un archivo de clave privado de tu usuario.");
}

// Needs nothing from the library, since its text is for the situation in which no core, and so no
// protector, is available.
QString NativeDesktopCore::protectionUnavailableText()
{
#ifdef Q_OS_WIN
    return QString::fromUtf8("El cifrado seguro de Windows no está disponible.");
#else
    return QString::fromUtf8("El cifrado seguro de este equipo no está disponible.");
#endif
}

QByteArray NativeDesktopCore::unprotectSecret(const QByteArray &protectedForm)
{
    BytesRecord out(m_api->bytesFree);
    const std::int32_t status =
        m_api->unprotectSecret(reinterpret_cast<const uint8_t *>(protectedForm.constData()),
                               protectedForm.size(), &out.record);
    if (status != OSTRELDESK_STATUS_OK)
        raiseSecret(unprotectMessage(), status);
    // An empty array here is a successful result without bytes; failure is reported only by the
    // exception.
    return out.copy();
}

std::int64_t NativeDesktopCore::videoEncoderCreate(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t frameRate, std::uint32_t bitrate)
{
    // The handle is returned as the library gives it, without a check. This class keeps no record
    // of handles, so the caller must end each one with videoEncoderDestroy.
    return m_api->videoEncoderCreate(width, height, frameRate, bitrate);
}

bool NativeDesktopCore::canCreateCappedEncoder() const noexcept
{
    return m_api->videoEncoderCreateCapped != nullptr;
}

std::int64_t NativeDesktopCore::videoEncoderCreateCapped(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t frameRate, std::uint32_t maxBitrate,
                                                         std::uint32_t quality)
{
    // A missing entry gives handle 0 instead of an exception; canCreateCappedEncoder() lets the
    // caller find out beforehand and use videoEncoderCreate.
    if (!m_api->videoEncoderCreateCapped)
        return 0;
    return m_api->videoEncoderCreateCapped(width, height, frameRate, maxBitrate, quality);
}

QByteArray NativeDesktopCore::videoEncoderEncode(std::int64_t handle, const QByteArray &rgba)
{
    BytesRecord out(m_api->bytesFree);
    // Only the byte count is passed, not the dimensions, so the picture has to match the width and
    // height the encoder was created with.
    const std::int32_t status = m_api->videoEncoderEncode(
        handle, reinterpret_cast<const uint8_t *>(rgba.constData()), rgba.size(), &out.record);
    if (status != OSTRELDESK_STATUS_OK)
        raise("H.264 encode", status);
    return out.copy();
}

void NativeDesktopCore::videoEncoderRequestKeyframe(std::int64_t handle)
{
    if (const std::int32_t status = m_api->videoEncoderRequestKeyframe(handle))
        raise("Keyframe request", status);
}

void NativeDesktopCore::videoEncoderDestroy(std::int64_t handle)
{
    m_api->videoEncoderDestroy(handle);
}

std::int64_t NativeDesktopCore::videoDecoderCreateWithHeader(const QByteArray &header,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::uint32_t frameRate)
{
    return m_api->videoDecoderCreateWithHeader(
        reinterpret_cast<const uint8_t *>(header.constData()), header.size(), width, height,
        frameRate);
}

// Unlike encoding, decoding does not raise on a bad status. A failure, a missing picture and an
// inconsistent record all give an empty result, so the caller cannot tell them apart.
std::optional<CapturedFrame> NativeDesktopCore::videoDecoderDecode(std::int64_t handle,
                                                                   const QByteArray &accessUnit)
{
    FrameRecord frame(m_api->frameFree);
    const std::int32_t status = m_api->videoDecoderDecode(
        handle, reinterpret_cast<const uint8_t *>(accessUnit.constData()), accessUnit.size(),
        &frame.record);
    const _OstrelFrameNative &r = frame.record;
    if (status != OSTRELDESK_STATUS_OK || !r.data || r.length <= 0 || r.width == 0 ||
        r.height == 0 || r.length != std::int64_t(r.width) * r.height * 4)
        return std::nullopt;
    // Uses its own buffer, separate from the capture one, so alternating captures and decodes of
    // different sizes do not force a new allocation each time.
    return copyFrame(r, m_decodeBuffer);
}

bool NativeDesktopCore::canDecodeInto() const noexcept
{
    return m_api->videoDecoderDecodeInto != nullptr;
}

bool NativeDesktopCore::canDecodeIntoBgrx() const noexcept
{
    return m_api->videoDecoderDecodeIntoBgrx != nullptr;
}

// Writes straight into the caller's memory, which avoids the record and the copy of
// videoDecoderDecode. The caller owns rgba and must keep it valid for height rows of stride bytes
// during the call.
std::optional<QSize> NativeDesktopCore::videoDecoderDecodeInto(std::int64_t handle,
                                                               const QByteArray &accessUnit,
                                                               uchar *rgba, qsizetype stride,
                                                               int width, int height, PixelOrder order)
{
    // There is no fallback from one pixel order to the other, because the red and blue channels
    // would be swapped. A missing entry gives an empty result.
    const auto entry = order == PixelOrder::bgrx ? m_api->videoDecoderDecodeIntoBgrx : m_api->videoDecoderDecodeInto;
    // The library takes the stride as a 32-bit integer, so a larger value is rejected before the
    // narrowing cast below could change it.
    if (!entry || !rgba || width <= 0 || height <= 0 || stride > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    std::uint32_t pictureWidth = 0, pictureHeight = 0;
    const std::int32_t status = entry(
        handle, reinterpret_cast<const uint8_t *>(accessUnit.constData()), accessUnit.size(), rgba,
        std::int32_t(stride), std::uint32_t(width), std::uint32_t(height), &pictureWidth,
        &pictureHeight);
    if (status != OSTRELDESK_STATUS_OK || pictureWidth == 0 || pictureHeight == 0)
        return std::nullopt;
    // This is the picture size the library reported, which the caller should use instead of
    // assuming the width and height it passed in.
    return QSize(int(pictureWidth), int(pictureHeight));
}

void NativeDesktopCore::videoDecoderDestroy(std::int64_t handle)
{
    m_api->videoDecoderDestroy(handle);
}

namespace {
// Copies the library's text into a QString, so no pointer into the library is kept. Null throws,
// with what completing the message, as in "The native core returned no device ID"; an empty text
// is passed on as it is.
QString text(const char *utf8, const char *what)
{
    if (!utf8)
        throw OstrelError(QStringLiteral("The native core returned no %1").arg(QLatin1String(what)));
    return QString::fromUtf8(utf8);
}
} // namespace

QString NativeDesktopCore::localId()
{
    return text(m_api->localId(), "device ID");
}

QString NativeDesktopCore::temporaryPassword()
{
    return text(m_api->temporaryPassword(), "temporary password");
}

QString NativeDesktopCore::coreVersion()
{
    return text(m_api->coreVersion(), "version");
}

std::uint16_t NativeDesktopCore::protocolVersion()
{
    // A plain number with no status beside it, so unlike the text getters above there is no
    // failure to detect here.
    return m_api->protocolVersion();
}

} // namespace ostrel
