#pragma once
// Tone analysis shared by the sound tests and benchmark: interleaved 48 kHz stereo 16-bit
// samples in, the left channel read.

#include <QByteArray>
#include <QtGlobal>

#include <span>
#include <vector>

namespace ostrel::test {

// The left channel of little-endian 16-bit stereo bytes.
std::vector<qint16> leftChannel(const QByteArray &bytes);
std::vector<qint16> leftChannel(std::span<const qint16> interleaved);

// The tone's frequency over `samples` (48 kHz), from the rising zero crossings between the first
// and the last one; 0 with fewer than two.
double toneFrequency(std::span<const qint16> samples);
// The tone's frequency from the median period between rising zero crossings where the signal is
// loud: robust to clicks, dropped or concealed frames and stretches of silence inside the stream.
double medianToneFrequency(std::span<const qint16> samples);

// The longest run of samples whose magnitude stays below `threshold`, in samples.
std::size_t longestQuietRun(std::span<const qint16> samples, int threshold = 1000);
// The index of the first sample at or above `threshold` in magnitude; samples.size() when none.
std::size_t firstLoudSample(std::span<const qint16> samples, int threshold = 1000);

} // namespace ostrel::test
