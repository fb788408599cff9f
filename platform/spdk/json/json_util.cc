// Object, array and value decoders over parsed tokens, and lookups.
#include <spdk/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Splits a number literal into a digit string without leading/trailing zeros
// and a power of ten, then builds the integer if it is one and fits.
int number_to_u64(const spdk_json_val *val, bool *negative, uint64_t *out)
{
	if (val == nullptr || val->type != SPDK_JSON_VAL_NUMBER) {
		return -EINVAL;
	}
	// The token text is not NUL-terminated, so the scan is bounded by its length.
	const char *s = static_cast<const char *>(val->start);
	const char *e = s + val->len;
	*negative = false;
	if (s < e && *s == '-') {
		*negative = true;
		s++;
	}
	// Holds digits from the first nonzero one on. The number is digits times ten to the exp10:
	// "1.50e1" collects 150 with exp10 -2, the exponent makes it -1, and dropping the trailing
	// zero leaves 15 with exp10 0.
	char digits[64];
	size_t nd = 0;
	int64_t exp10 = 0;
	bool frac = false;
	bool overflow_digits = false;
	for (; s < e && *s != 'e' && *s != 'E'; s++) {
		if (*s == '.') {
			frac = true;
			continue;
		}
		if (*s < '0' || *s > '9') {
			return -EINVAL;
		}
		// Leading zeros are not stored, but those after the point still shift the scale: in "0.05"
		// the single digit 5 ends with exp10 -2.
		if (nd == 0 && *s == '0') {
			if (frac) {
				exp10--;
			}
			continue;
		}
		if (nd < sizeof(digits)) {
			digits[nd++] = *s;
		} else {
			overflow_digits = true;
			if (!frac) {
				// A digit of the integer part that is not stored still makes the number ten times
				// larger.
				exp10++;
			} else if (*s != '0') {
				return -ERANGE; // fraction digits beyond what an integer can hold
			}
			continue;
		}
		if (frac) {
			exp10--;
		}
	}
	if (s < e) {
		s++;
		bool eneg = false;
		if (s < e && (*s == '+' || *s == '-')) {
			eneg = *s == '-';
			s++;
		}
		int64_t ev = 0;
		for (; s < e; s++) {
			if (*s < '0' || *s > '9') {
				return -EINVAL;
			}
			// Stops accumulating once ev has six digits, so it stays below a million and an
			// exponent of any length cannot overflow it.
			if (ev < 100000) {
				ev = ev * 10 + (*s - '0');
			}
		}
		exp10 += eneg ? -ev : ev;
	}
	// Moves trailing zeros into the exponent, so that "1.0" becomes 1 with exp10 0 and passes as
	// an integer.
	while (nd > 0 && digits[nd - 1] == '0') {
		nd--;
		exp10++;
	}
	// No digits left means zero, whatever the exponent says; "0e5" and "0.00" both end here.
	if (nd == 0) {
		*out = 0;
		return 0;
	}
	// A negative exponent after stripping zeros means a real fraction remains, as in "1.5".
	if (overflow_digits || exp10 < 0) {
		return -ERANGE;
	}
	// UINT64_MAX has 20 digits, so anything longer cannot fit. The check also bounds the loop
	// below, which would otherwise run as long as the exponent asks.
	if (static_cast<int64_t>(nd) + exp10 > 20) {
		return -ERANGE;
	}
	uint64_t v = 0;
	for (size_t i = 0; i < nd + static_cast<size_t>(exp10); i++) {
		uint64_t d = i < nd ? static_cast<uint64_t>(digits[i] - '0') : 0;
		// Tests before multiplying, since unsigned overflow would wrap silently. With v at
		// 1844674407370955161 a next digit of 5 just fits, and 6 is refused.
		if (v > (UINT64_MAX - d) / 10) {
			return -ERANGE;
		}
		v = v * 10 + d;
	}
	*out = v;
	return 0;
}

// Range check shared by the unsigned conversions; out is written only on success. The sign itself
// is refused, so "-0" gives -ERANGE here, while the int32 conversion accepts it as 0.
int number_to_unsigned(const spdk_json_val *val, uint64_t max, uint64_t *out)
{
	bool neg;
	uint64_t v;
	int rc = number_to_u64(val, &neg, &v);
	if (rc != 0) {
		return rc;
	}
	if (neg || v > max) {
		return -ERANGE;
	}
	*out = v;
	return 0;
}

// Matches each member against the decoder table and writes the value at the decoder's offset in
// out. It does not stop at the first problem, so on -1 some fields may already be set, including
// allocated strings that spdk_json_free_object can release.
int decode_object(const spdk_json_val *values, const spdk_json_object_decoder *decoders,
		  size_t num_decoders, void *out, bool relaxed)
{
	if (values == nullptr || values->type != SPDK_JSON_VAL_OBJECT_BEGIN) {
		return -1;
	}
	std::vector<bool> seen(num_decoders, false);
	bool invalid = false;
	uint32_t i = 0;
	// i counts tokens consumed inside the object, so the name is at i + 1 and its value at i + 2.
	// For {"a":[1],"b":2} len is 6: the array spans three tokens, i goes from 0 to 4, and the next
	// name is at index 5.
	while (i < values->len) {
		const spdk_json_val *name = &values[i + 1];
		const spdk_json_val *v = &values[i + 2];
		bool found = false;
		for (size_t d = 0; d < num_decoders; d++) {
			if (!spdk_json_strequal(name, decoders[d].name)) {
				continue;
			}
			found = true;
			// A repeated member makes the object invalid and is not decoded, so the field keeps
			// its first value.
			if (seen[d]) {
				invalid = true;
				break;
			}
			seen[d] = true;
			void *field = static_cast<char *>(out) + decoders[d].offset;
			if (decoders[d].decode_func(v, field) != 0) {
				invalid = true;
			}
			break;
		}
		// Relaxed mode differs only here: it skips members that no decoder names.
		if (!found && !relaxed) {
			invalid = true;
		}
		i += 1 + static_cast<uint32_t>(spdk_json_val_len(v));
	}
	for (size_t d = 0; d < num_decoders; d++) {
		if (!decoders[d].optional && !seen[d]) {
			invalid = true;
		}
	}
	return invalid ? -1 : 0;
}

} // namespace

extern "C" {

// Number of tokens the value occupies, which is the step to whatever follows it. For a container
// this is its contents plus the begin and end tokens, so an empty array counts 2.
size_t spdk_json_val_len(const struct spdk_json_val *val)
{
	if (val == nullptr) {
		return 0;
	}
	if (val->type == SPDK_JSON_VAL_ARRAY_BEGIN || val->type == SPDK_JSON_VAL_OBJECT_BEGIN) {
		return val->len + 2;
	}
	return 1;
}

bool spdk_json_strequal(const struct spdk_json_val *val, const char *str)
{
	if (val == nullptr || str == nullptr ||
	    (val->type != SPDK_JSON_VAL_STRING && val->type != SPDK_JSON_VAL_NAME)) {
		return false;
	}
	size_t n = strlen(str);
	// Comparing lengths first keeps memcmp inside the token, and a token holding an embedded NUL
	// cannot match a shorter string.
	return val->len == n && memcmp(val->start, str, n) == 0;
}

// Returns a NUL-terminated copy that the caller must free, or nullptr for a token of another type
// or when memory runs out.
char *spdk_json_strdup(const struct spdk_json_val *val)
{
	if (val == nullptr || (val->type != SPDK_JSON_VAL_STRING && val->type != SPDK_JSON_VAL_NAME)) {
		return nullptr;
	}
	if (memchr(val->start, '\0', val->len) != nullptr) {
		return nullptr; // would be cut short as a C string
	}
	char *s = static_cast<char *>(malloc(static_cast<size_t>(val->len) + 1));
	if (s == nullptr) {
		return nullptr;
	}
	memcpy(s, val->start, val->len);
	s[val->len] = '\0';
	return s;
}

int spdk_json_number_to_uint16(const struct spdk_json_val *val, uint16_t *num)
{
	uint64_t v;
	int rc = number_to_unsigned(val, UINT16_MAX, &v);
	if (rc == 0) {
		*num = static_cast<uint16_t>(v);
	}
	return rc;
}

int spdk_json_number_to_uint32(const struct spdk_json_val *val, uint32_t *num)
{
	uint64_t v;
	int rc = number_to_unsigned(val, UINT32_MAX, &v);
	if (rc == 0) {
		*num = static_cast<uint32_t>(v);
	}
	return rc;
}

int spdk_json_number_to_uint64(const struct spdk_json_val *val, uint64_t *num)
{
	uint64_t v;
	int rc = number_to_unsigned(val, UINT64_MAX, &v);
	if (rc == 0) {
		*num = v;
	}
	return rc;
}

int spdk_json_number_to_int32(const struct spdk_json_val *val, int32_t *num)
{
	bool neg;
	uint64_t v;
	int rc = number_to_u64(val, &neg, &v);
	if (rc != 0) {
		return rc;
	}
	if (neg) {
		// The negative side reaches one further than the positive: -2147483648 is accepted. The
		// negation is done in 64 bits because 2147483648 does not fit in int32_t.
		if (v > 2147483648ULL) {
			return -ERANGE;
		}
		*num = static_cast<int32_t>(-static_cast<int64_t>(v));
	} else {
		if (v > INT32_MAX) {
			return -ERANGE;
		}
		*num = static_cast<int32_t>(v);
	}
	return 0;
}

int spdk_json_decode_object(const struct spdk_json_val *values,
			    const struct spdk_json_object_decoder *decoders, size_t num_decoders,
			    void *out)
{
	return decode_object(values, decoders, num_decoders, out, false);
}

int spdk_json_decode_object_relaxed(const struct spdk_json_val *values,
				    const struct spdk_json_object_decoder *decoders, size_t num_decoders,
				    void *out)
{
	return decode_object(values, decoders, num_decoders, out, true);
}

// Decodes element i into out + i * stride, with stride in bytes. One element more than max_size
// fails the call. After a failure on an element, out_size tells how many before it were decoded,
// so the caller can clean those up.
int spdk_json_decode_array(const struct spdk_json_val *values, spdk_json_decode_fn decode_func,
			   void *out, size_t max_size, size_t *out_size, size_t stride)
{
	if (values == nullptr || values->type != SPDK_JSON_VAL_ARRAY_BEGIN) {
		return -1;
	}
	*out_size = 0;
	uint32_t i = 0;
	while (i < values->len) {
		const spdk_json_val *v = &values[i + 1];
		if (*out_size >= max_size) {
			return -1;
		}
		if (decode_func(v, static_cast<char *>(out) + *out_size * stride) != 0) {
			return -1;
		}
		(*out_size)++;
		i += static_cast<uint32_t>(spdk_json_val_len(v));
	}
	return 0;
}

// Finds string fields by their decode function, so anything allocated by another decoder, such as
// one for a nested object, remains the caller's to free. Clearing the pointer makes a second call
// harmless.
void spdk_json_free_object(const struct spdk_json_object_decoder *decoders, size_t num_decoders,
			   void *obj)
{
	for (size_t d = 0; d < num_decoders; d++) {
		if (decoders[d].decode_func == spdk_json_decode_string) {
			char **s = reinterpret_cast<char **>(static_cast<char *>(obj) + decoders[d].offset);
			free(*s);
			*s = nullptr;
		}
	}
}

int spdk_json_decode_bool(const struct spdk_json_val *val, void *out)
{
	if (val == nullptr || (val->type != SPDK_JSON_VAL_TRUE && val->type != SPDK_JSON_VAL_FALSE)) {
		return -1;
	}
	*static_cast<bool *>(out) = val->type == SPDK_JSON_VAL_TRUE;
	return 0;
}

int spdk_json_decode_uint8(const struct spdk_json_val *val, void *out)
{
	uint64_t v;
	if (number_to_unsigned(val, UINT8_MAX, &v) != 0) {
		return -1;
	}
	*static_cast<uint8_t *>(out) = static_cast<uint8_t>(v);
	return 0;
}

int spdk_json_decode_uint16(const struct spdk_json_val *val, void *out)
{
	return spdk_json_number_to_uint16(val, static_cast<uint16_t *>(out)) == 0 ? 0 : -1;
}

int spdk_json_decode_int32(const struct spdk_json_val *val, void *out)
{
	return spdk_json_number_to_int32(val, static_cast<int32_t *>(out)) == 0 ? 0 : -1;
}

int spdk_json_decode_uint32(const struct spdk_json_val *val, void *out)
{
	return spdk_json_number_to_uint32(val, static_cast<uint32_t *>(out)) == 0 ? 0 : -1;
}

int spdk_json_decode_uint64(const struct spdk_json_val *val, void *out)
{
	return spdk_json_number_to_uint64(val, static_cast<uint64_t *>(out)) == 0 ? 0 : -1;
}

int spdk_json_decode_string(const struct spdk_json_val *val, void *out)
{
	char **s = static_cast<char **>(out);
	// Releases the previous value so a default can be replaced without a leak. The field must
	// therefore start as NULL or as a malloc'ed string; an uninitialized or literal pointer would
	// break free().
	free(*s);
	*s = spdk_json_strdup(val);
	return *s != nullptr ? 0 : -1;
}

// Searches direct members only, stepping over nested values whole, and the first match decides.
// The errors tell the cases apart: -EPROTOTYPE if the token is not an object, -ENOENT if the key
// is absent, -EDOM if its value has another type.
int spdk_json_find(struct spdk_json_val *object, const char *key_name, struct spdk_json_val **key,
		   struct spdk_json_val **val, enum spdk_json_val_type type)
{
	if (object == nullptr || key_name == nullptr) {
		return -EINVAL;
	}
	if (object->type != SPDK_JSON_VAL_OBJECT_BEGIN) {
		return -EPROTOTYPE;
	}
	uint32_t i = 0;
	while (i < object->len) {
		spdk_json_val *k = &object[i + 1];
		spdk_json_val *v = &object[i + 2];
		if (spdk_json_strequal(k, key_name)) {
			// Types are tested as bits, so one call may accept several types combined in the mask.
			if (type != SPDK_JSON_VAL_ANY && (v->type & type) == 0) {
				return -EDOM;
			}
			if (key != nullptr) {
				*key = k;
			}
			if (val != nullptr) {
				*val = v;
			}
			return 0;
		}
		i += 1 + static_cast<uint32_t>(spdk_json_val_len(v));
	}
	return -ENOENT;
}

int spdk_json_find_string(struct spdk_json_val *object, const char *key_name,
			  struct spdk_json_val **key, struct spdk_json_val **val)
{
	return spdk_json_find(object, key_name, key, val, SPDK_JSON_VAL_STRING);
}

int spdk_json_find_array(struct spdk_json_val *object, const char *key_name,
			 struct spdk_json_val **key, struct spdk_json_val **val)
{
	return spdk_json_find(object, key_name, key, val, SPDK_JSON_VAL_ARRAY_BEGIN);
}

// Returns the name token of the first member, not its value; spdk_json_next then goes from name to
// name.
struct spdk_json_val *spdk_json_object_first(struct spdk_json_val *object)
{
	if (object == nullptr || object->type != SPDK_JSON_VAL_OBJECT_BEGIN || object->len == 0) {
		return nullptr;
	}
	return &object[1];
}

// Starts a walk over the elements; an empty array gives nullptr, so a loop over it never begins.
struct spdk_json_val *spdk_json_array_first(struct spdk_json_val *array_begin)
{
	if (array_begin == nullptr || array_begin->type != SPDK_JSON_VAL_ARRAY_BEGIN ||
	    array_begin->len == 0) {
		return nullptr;
	}
	return &array_begin[1];
}

// Next sibling: an object member steps over name and value; NULL at the end.
struct spdk_json_val *spdk_json_next(struct spdk_json_val *it)
{
	if (it == nullptr) {
		return nullptr;
	}
	spdk_json_val *next;
	if (it->type == SPDK_JSON_VAL_NAME) {
		next = it + 1 + spdk_json_val_len(it + 1);
	} else {
		next = it + spdk_json_val_len(it);
	}
	// The container's end token stops the walk, so the starting token must lie inside an array or
	// object.
	if (next->type == SPDK_JSON_VAL_ARRAY_END || next->type == SPDK_JSON_VAL_OBJECT_END) {
		return nullptr;
	}
	return next;
}

} // extern "C"
