// One declaration of a record's fields drives every encoding (UBJSON, JSON, CSV, XML,
// SQL binding and fetching). Declare, beside the record and in its namespace:
//
//     WM_DECLARE_FIELDS(ApiIdData, (id))
//     WM_DECLARE_FIELDS_DERIVED(ApiCameraData, ApiResourceData, (mac)(physicalId))
//     WM_DECLARE_FIELDS_DERIVED2(ApiCameraDataEx, ApiCameraData, ApiCameraAttributesData, (status))
//
// A derived record visits its base's fields first (both bases, in the order given). The visitor is called as
// visitor("fieldName", record.fieldName) for each field in declaration order, which
// is the order of the UBJSON field array.
#pragma once

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QVector>

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#define WM_FIELD_VISIT_(r, data, field) visitor(BOOST_PP_STRINGIZE(field), record.field);

#define WM_FIELD_EQUAL_(r, data, field) && a.field == b.field

// Field-wise equality comes from the same declaration.
#define WM_DECLARE_EQUALITY_(Type, BaseEqual, FIELDS) \
    inline bool operator==(const Type& a, const Type& b) \
    { return BaseEqual BOOST_PP_SEQ_FOR_EACH(WM_FIELD_EQUAL_, _, FIELDS); } \
    inline bool operator!=(const Type& a, const Type& b) { return !(a == b); }

#define WM_DECLARE_FIELDS(Type, FIELDS) \
    template<class Visitor> inline void wmForEachField(Type& record, Visitor&& visitor) \
    { BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) } \
    template<class Visitor> inline void wmForEachField(const Type& record, Visitor&& visitor) \
    { BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) } \
    WM_DECLARE_EQUALITY_(Type, true, FIELDS)

#define WM_DECLARE_FIELDS_DERIVED(Type, Base, FIELDS) \
    template<class Visitor> inline void wmForEachField(Type& record, Visitor&& visitor) \
    { wmForEachField(static_cast<Base&>(record), visitor); BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) } \
    template<class Visitor> inline void wmForEachField(const Type& record, Visitor&& visitor) \
    { wmForEachField(static_cast<const Base&>(record), visitor); BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) } \
    WM_DECLARE_EQUALITY_(Type, static_cast<const Base&>(a) == static_cast<const Base&>(b), FIELDS)

// A record made of two records (a record and a part of another kind) and fields of its own.
#define WM_DECLARE_FIELDS_DERIVED2(Type, Base1, Base2, FIELDS) \
    template<class Visitor> inline void wmForEachField(Type& record, Visitor&& visitor) \
    { \
        wmForEachField(static_cast<Base1&>(record), visitor); \
        wmForEachField(static_cast<Base2&>(record), visitor); \
        BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) \
    } \
    template<class Visitor> inline void wmForEachField(const Type& record, Visitor&& visitor) \
    { \
        wmForEachField(static_cast<const Base1&>(record), visitor); \
        wmForEachField(static_cast<const Base2&>(record), visitor); \
        BOOST_PP_SEQ_FOR_EACH(WM_FIELD_VISIT_, _, FIELDS) \
    } \
    WM_DECLARE_EQUALITY_(Type, \
        static_cast<const Base1&>(a) == static_cast<const Base1&>(b) \
            && static_cast<const Base2&>(a) == static_cast<const Base2&>(b), \
        FIELDS)

// A record with no fields of its own beyond its base's.
#define WM_DECLARE_NO_FIELDS(Type) \
    template<class Visitor> inline void wmForEachField(Type&, Visitor&&) {} \
    template<class Visitor> inline void wmForEachField(const Type&, Visitor&&) {} \
    inline bool operator==(const Type&, const Type&) { return true; } \
    inline bool operator!=(const Type&, const Type&) { return false; }

struct WmNoopFieldVisitor
{
    template<class F> void operator()(const char*, F&) const {}
};

template<class T, class = void>
struct WmIsRecord: std::false_type {};
template<class T>
struct WmIsRecord<T, std::void_t<decltype(wmForEachField(std::declval<T&>(), std::declval<WmNoopFieldVisitor&>()))>>:
    std::true_type {};
template<class T>
inline constexpr bool wmIsRecord = WmIsRecord<T>::value;

// The range check of a record read from outside. A record whose values must keep within
// bounds declares, beside its fields,
//     bool wmFieldsInRange(const Type& record);
// (found by argument-dependent lookup): the UBJSON and JSON readers refuse a record for
// which it answers false. Without one, every value the fields can hold is taken.
template<class T>
constexpr bool wmFieldsInRange(const T&)
{
    return true;
}

// Ordered lists and unordered sets of values, as encodings see them.
template<class T> struct WmListTraits { static constexpr bool isList = false; static constexpr bool isSet = false; };
template<class T> struct WmListTraits<std::vector<T>> { static constexpr bool isList = true; static constexpr bool isSet = false; using Element = T; };
template<class T> struct WmListTraits<QVector<T>> { static constexpr bool isList = true; static constexpr bool isSet = false; using Element = T; };
template<class T> struct WmListTraits<QList<T>> { static constexpr bool isList = true; static constexpr bool isSet = false; using Element = T; };
template<class T> struct WmListTraits<std::set<T>> { static constexpr bool isList = false; static constexpr bool isSet = true; using Element = T; };
template<class T> struct WmListTraits<QSet<T>> { static constexpr bool isList = false; static constexpr bool isSet = true; using Element = T; };

template<class T> inline constexpr bool wmIsList = WmListTraits<T>::isList;
template<class T> inline constexpr bool wmIsSet = WmListTraits<T>::isSet;
template<class T> inline constexpr bool wmIsSequence = wmIsList<T> || wmIsSet<T>;

template<class C> inline void wmReserve(C&, int) {}
template<class T> inline void wmReserve(std::vector<T>& c, int n) { c.reserve(size_t(n)); }
template<class T> inline void wmReserve(QVector<T>& c, int n) { c.reserve(n); }
template<class T> inline void wmReserve(QList<T>& c, int n) { c.reserve(n); }

// Reserves for a count that comes from input: never more than about 1 MiB of elements
// ahead, so a claimed count cannot turn into a huge allocation; growth does the rest.
template<class C> inline void wmReserveClaimed(C& c, int claimed)
{
    using Element = typename WmListTraits<C>::Element;
    constexpr int kMaxAhead = int(std::max<size_t>(1, (size_t(1) << 20) / sizeof(Element)));
    if (claimed > 0)
        wmReserve(c, std::min(claimed, kMaxAhead));
}

template<class C, class T> inline void wmAppend(C& c, T&& v) { c.push_back(std::forward<T>(v)); }
template<class E, class T> inline void wmAppend(std::set<E>& c, T&& v) { c.insert(std::forward<T>(v)); }
template<class E, class T> inline void wmAppend(QSet<E>& c, T&& v) { c.insert(std::forward<T>(v)); }
