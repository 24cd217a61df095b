// Generated from the build settings; do not edit.
#pragma once
#define KALVORO_FROZEN 0
#define KALVORO_GITHUB_OWNER "kalvoro-ecd"
#define KALVORO_API_HOST "api.github.com"
#define KALVORO_RAW_HOST "raw.githubusercontent.com"
#define KALVORO_DOWNLOAD_HOSTS "github.com,objects.githubusercontent.com,release-assets.githubusercontent.com"
