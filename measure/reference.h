// The reference of the values: zero (the mean of the next values becomes 0)
// or a master value (their mean reads as a given value in mm).
#pragma once

#include <cstddef>
#include <vector>

namespace zm4::measure {

class Reference {
public:
    // Values whose mean makes the reference.
    static constexpr size_t kSamples = 100;

    // The mean of the next kSamples values becomes 0.
    void Zero() { Begin(0.0); }
    // The mean of the next kSamples values reads as mm.
    void Master(double mm) { Begin(mm); }
    // No reference: values pass unchanged (values held back leave, unchanged).
    template <typename Out>
    void Clear(Out&& out) {
        collecting_ = false;
        offset_ = 0.0;
        Release(out);
    }

    // One value in, with its time t (passed along, not used). Out is called
    // as out(t, value) with each value that leaves, adjusted: value -
    // reference + master. While the reference is being taken the values are
    // held back and leave together once it is complete, so every value is
    // reported against the same reference.
    template <typename Out>
    void Push(double t, double value, Out&& out) {
        if (!collecting_) {
            out(t, value + offset_);
            return;
        }
        held_.push_back({t, value});
        sum_ += value;
        if (held_.size() == kSamples) Settle(out);
    }

    // End of the input: a reference still being taken is the mean of the
    // values held (if any), and they leave.
    template <typename Out>
    void Finish(Out&& out) {
        if (collecting_ && !held_.empty()) Settle(out);
    }

    bool Collecting() const { return collecting_; }
    size_t Held() const { return held_.size(); }
    // What is added to each value: master - reference (0 without one).
    double Offset() const { return offset_; }

private:
    struct Kept {
        double t, value;
    };
    void Begin(double master) {
        // Values held for an earlier request count for this one.
        collecting_ = true;
        master_ = master;
    }
    template <typename Out>
    void Settle(Out& out) {
        offset_ = master_ - sum_ / static_cast<double>(held_.size());
        collecting_ = false;
        Release(out);
    }
    template <typename Out>
    void Release(Out& out) {
        for (const Kept& h : held_) out(h.t, h.value + offset_);
        held_.clear();
        sum_ = 0.0;
    }

    bool collecting_ = false;
    double master_ = 0.0;
    double offset_ = 0.0;
    double sum_ = 0.0;
    std::vector<Kept> held_;
};

}  // namespace zm4::measure
