/*
 * Builds both sides of the capability exchange: the host's offer and the viewer's answer to it.
 * Each is a CapabilitySet written out as bytes, and the answer is the overlap of offer and
 * supported set.
 */
#include "network/session_capabilities.h"

#include "network/session_packets.h"

namespace ostrel {

QByteArray CapabilitySet::toPayload() const {
    QByteArray payload;
    // Walking the values upwards fixes the order: the set {4, 1} becomes the bytes 01 04.
    for (int value = 0; value < 256; ++value)
        if (m_values.test(size_t(value))) payload.append(char(value));
    return payload;
}

CapabilitySet hostOfferedCapabilities() {
    return {SessionCapability::receivesFiles, SessionCapability::mediaBlockCode, SessionCapability::smoothVideo,
            SessionCapability::audio};
}

CapabilitySet viewerSupportedCapabilities() { return {SessionCapability::mediaBlockCode, SessionCapability::smoothVideo}; }

RemotePacket capabilityOfferPacket(const CapabilitySet &offered) {
    return {PacketType::capabilities, offered.toPayload()};
}

std::optional<RemotePacket> capabilityAnswerFor(QByteArrayView offerPayload, const CapabilitySet &supported) {
    // An offer of 1, 2, 3, 4 against the default set leaves 2 and 3.
    CapabilitySet taken = CapabilitySet::fromPayload(offerPayload) & supported;
    // "Receives files" only informs; it is never part of an answer.
    taken.erase(SessionCapability::receivesFiles);
    if (taken.empty()) return std::nullopt;
    return RemotePacket{kCapabilityAnswerType, taken.toPayload()};
}

} // namespace ostrel
