/*
 * Captures the segment core's log in a temporary file for the lifetime of
 * the object, at the given level, and restores the previous stream after.
 */
#pragma once

#include <cstdio>
#include <string>

#include "shm_log.h"

class log_capture {
  public:
    explicit log_capture(int level = L_DEBUG)
        : saved_fp_(log_fp), saved_level_(log_level), fp_(tmpfile())
    {
        log_setfp(fp_);
        log_level = level;
    }
    ~log_capture()
    {
        log_fp = saved_fp_;
        log_level = saved_level_;
        if (fp_)
            fclose(fp_);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    /* Everything logged so far. */
    std::string text() const
    {
        std::string out;
        if (!fp_)
            return out;
        fflush(fp_);
        long end = ftell(fp_);
        rewind(fp_);
        out.resize((size_t)end);
        size_t got = fread(out.data(), 1, out.size(), fp_);
        out.resize(got);
        fseek(fp_, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    /* Number of lines logged so far. */
    size_t lines() const
    {
        size_t n = 0;
        for (char c : text())
            n += c == '\n';
        return n;
    }

  private:
    FILE *saved_fp_;
    int saved_level_;
    FILE *fp_;
};
