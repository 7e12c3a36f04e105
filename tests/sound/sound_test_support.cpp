#include "sound_test_support.h"

#include <QtEndian>

#include <algorithm>
#include <cstdlib>

namespace ostrel::test {

std::vector<qint16> leftChannel(const QByteArray &bytes) {
    std::vector<qint16> out;
    out.reserve(std::size_t(bytes.size() / 4));
    for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(qFromLittleEndian<qint16>(bytes.constData() + i));
    return out;
}

std::vector<qint16> leftChannel(std::span<const qint16> interleaved) {
    std::vector<qint16> out;
    out.reserve(interleaved.size() / 2);
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

double toneFrequency(std::span<const qint16> samples) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Where the line between the two samples crosses zero.
            const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2 || last <= first) return 0;
    return double(crossings - 1) * 48000.0 / (last - first);
}

double medianToneFrequency(std::span<const qint16> samples) {
    // From the median period between rising zero crossings of loud stretches: a stretch of
    // silence, a dropped frame or a concealed one disturbs a few periods, not the median.
    std::vector<double> periods;
    double previous = -1;
    int peak = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        peak = std::max(peak, std::abs(int(samples[i])));
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
            if (previous >= 0 && peak >= 1000) periods.push_back(at - previous);
            previous = at;
            peak = 0;
        }
    }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return 48000.0 / periods[periods.size() / 2];
}

std::size_t longestQuietRun(std::span<const qint16> samples, int threshold) {
    // A sine passes zero twice a period: only a stretch longer than a few periods counts, and a
    // run is broken by any loud sample.
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const qint16 sample : samples) {
        if (std::abs(int(sample)) < threshold) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    return longest;
}

std::size_t firstLoudSample(std::span<const qint16> samples, int threshold) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(int(samples[i])) >= threshold) return i;
    return samples.size();
}

} // namespace ostrel::test
