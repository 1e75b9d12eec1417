// Marks the public API of the etcd component. The shared library is built
// with every symbol hidden by default (see etcd/CMakeLists.txt), so that
// only what carries this mark is exported: not the JSON library's inline
// code, nor the classes behind the public ones.
#ifndef ZUV_SETTINGS_ETCD_EXPORT_H
#define ZUV_SETTINGS_ETCD_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZUV_SETTINGS_ETCD_API __attribute__((visibility("default")))
// For the classes behind the public ones (their Impl), which would
// otherwise be exported with the class they are nested in.
#define ZUV_SETTINGS_ETCD_LOCAL __attribute__((visibility("hidden")))
#else
#define ZUV_SETTINGS_ETCD_API
#define ZUV_SETTINGS_ETCD_LOCAL
#endif

#endif  // ZUV_SETTINGS_ETCD_EXPORT_H
