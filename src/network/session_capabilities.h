#pragma once
// Optional session features that both sides must agree on before either uses them.
//
// The mechanism:
//   1. The host lists every capability value it offers in its capabilities packet (type 13), one
//      byte each, in any order. A viewer ignores values it does not know; a viewer that knows
//      only "receives files" (1) looks for that byte alone, so new values never disturb it.
//   2. A viewer that takes up some of the offered values answers once with a capability answer
//      (type 14, viewer to host, media lane): the values it takes up, one byte each. It never
//      names a value that the host did not offer. A host that knows no type 14 ignores it, as
//      every receiver ignores unknown types.
//   3. A feature is in use only when the host offered it and the viewer answered with it, so
//      each side falls back to the plain behaviour whenever the other did not announce the
//      feature. Until the answer arrives the host behaves as if none came.
//
// Values that only inform the viewer (like 1) need no answer. To add a feature: give it the next
// free value below, offer it in the host's set, take it up in the viewer's supported set, and
// switch it on where the host handles the answer.
//
// Pure code over bytes.

#include "network/remote_packet.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <bitset>
#include <initializer_list>
#include <optional>

namespace ostrel {

namespace SessionCapability {
// The host can receive files (informs the viewer; no answer).
inline constexpr quint8 receivesFiles = 1;
// Video on the direct media path may be sent under the block code (media_fragments.h) instead of
// one parity part per frame.
inline constexpr quint8 mediaBlockCode = 2;
// Video paced by frame deadlines at up to 60 frames per second, limited on the relay by time and
// bytes under way, and on the direct path by a rate controller fed with the viewer's reception
// reports (video_reception_report.h).
inline constexpr quint8 smoothVideo = 3;
// The host's sound as Opus (sound_packets.h): type 16 to the viewer, switched by the viewer's
// type 17. A viewer names it only when it can play sound.
inline constexpr quint8 audio = 4;
} // namespace SessionCapability

// Packet type of the viewer's answer; not among the types a plain peer sends.
inline constexpr quint8 kCapabilityAnswerType = 14;

// A set of capability values (0 to 255).
class CapabilitySet {
public:
    CapabilitySet() = default;
    CapabilitySet(std::initializer_list<quint8> values) {
        for (const quint8 value : values) m_values.set(value);
    }

    // Every byte of the payload is a value; repeats count once. Never fails.
    static CapabilitySet fromPayload(QByteArrayView payload) {
        CapabilitySet set;
        for (const char byte : payload) set.m_values.set(quint8(byte));
        return set;
    }
    // The values in ascending order, one byte each.
    QByteArray toPayload() const;

    bool contains(quint8 value) const noexcept { return m_values.test(value); }
    void insert(quint8 value) noexcept { m_values.set(value); }
    void erase(quint8 value) noexcept { m_values.reset(value); }
    bool empty() const noexcept { return m_values.none(); }
    CapabilitySet operator&(const CapabilitySet &other) const {
        CapabilitySet out;
        out.m_values = m_values & other.m_values;
        return out;
    }
    friend bool operator==(const CapabilitySet &, const CapabilitySet &) = default;

private:
    std::bitset<256> m_values;
};

// What this build's host offers: files, the block code, smooth video and sound.
CapabilitySet hostOfferedCapabilities();
// What this build's viewer takes up when offered, sound apart: the viewer adds
// SessionCapability::audio only once it found an output to play it on.
CapabilitySet viewerSupportedCapabilities();

// The host's capabilities packet (type 13) for `offered`.
RemotePacket capabilityOfferPacket(const CapabilitySet &offered);

// The viewer's answer to a capabilities payload: type 14 with the offered values that the viewer
// supports and that need an answer, or std::nullopt when there is nothing to take up (then the
// viewer sends nothing, and the host keeps the plain behaviour).
std::optional<RemotePacket> capabilityAnswerFor(QByteArrayView offerPayload,
                                                const CapabilitySet &supported = viewerSupportedCapabilities());

} // namespace ostrel
