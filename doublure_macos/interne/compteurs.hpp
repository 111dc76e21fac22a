#pragma once
// Live-object counters of the stand-in, by kind ("NSError", "CMSampleBuffer", "dispatch_queue"...),
// so that a test can show that the code under test released everything it was handed.

namespace doublure {

void naissance(const char* genre);
void deces(const char* genre);

}  // namespace doublure
