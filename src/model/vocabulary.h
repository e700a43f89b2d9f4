// The exact texts that the stores compare against.
#pragma once

namespace qpm::model {

// Handling states of an alert.
inline constexpr const char* kStateUnconfirmed = "待确认";
inline constexpr const char* kStateConfirmed = "已确认";
inline constexpr const char* kStateCompleted = "已完成";

// Alert states a search understands: firing, waiting to be handled, handled.
inline constexpr const char* kAlertStateFiring = "活跃";
inline constexpr const char* kAlertStateWaiting = "待处理";
inline constexpr const char* kAlertStateHandled = "已处理";

// Level words; every other stored level is counted as kLevelOther.
inline constexpr const char* kLevelUrgent = "紧急";
inline constexpr const char* kLevelSevere = "严重";
inline constexpr const char* kLevelModerate = "中等严重";
inline constexpr const char* kLevelWarning = "警告";
inline constexpr const char* kLevelOther = "其他";

// Layout of stored times for to_timestamp in SQL.
inline constexpr const char* kStoredTimePattern = "YYYY-MM-DD HH24:MI:SS";

}  // namespace qpm::model
