// ZUV_SETTINGS_API marks the library's public classes. The library is
// built with hidden visibility by default, so a shared build exports these
// classes (their functions, virtual tables and type information) and
// nothing of its internal helpers or of the standard library's templates
// it instantiates. For a static library and in consumers the mark has no
// effect on linking.
#ifndef ZUV_SETTINGS_EXPORT_H
#define ZUV_SETTINGS_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZUV_SETTINGS_API __attribute__((visibility("default")))
#else
#define ZUV_SETTINGS_API
#endif

#endif  // ZUV_SETTINGS_EXPORT_H
