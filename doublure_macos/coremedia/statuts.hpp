#pragma once
// CoreMedia's status codes, as the platform documents them.

#include "interne/systeme.hpp"

namespace doublure::cm {

constexpr OSStatus kCMBlockBufferNoErr = 0;
constexpr OSStatus kCMBlockBufferStructureAllocationFailedErr = -12700;
constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
constexpr OSStatus kCMBlockBufferEmptyBBufErr = -12706;
constexpr OSStatus kCMBlockBufferUnallocatedBlockErr = -12707;
constexpr OSStatus kCMBlockBufferInsufficientSpaceErr = -12708;

constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;

constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
constexpr OSStatus kCMSampleBufferError_InvalidMediaTypeForOperation = -12741;
constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

}  // namespace doublure::cm
