#version 450
// Spatial upscaling in two compute passes, built twice from this file: with FSR_EASU the
// edge-adaptive upscale from the input size to the output size, with FSR_RCAS the
// contrast-adaptive sharpening at the output size. Filtering runs in half precision.

#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// Reciprocals are kept finite: a zero denominator only meets a zero numerator here, and the
// product must stay zero instead of becoming NaN.
const float16_t kTiny = float16_t(1.0 / 16384.0);

float16_t Rcp(float16_t x) {
    return float16_t(1.0) / max(x, kTiny);
}

#if defined(FSR_EASU)

f16vec4 GatherR(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 0));
}
f16vec4 GatherG(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 1));
}
f16vec4 GatherB(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 2));
}

// Accumulates the direction and edge length of one of the four inner texels, weighted by the
// bilinear weight of that texel. a is above, b left, c the texel, d right, e below.
void SetEdge(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t a, float16_t b,
             float16_t c, float16_t d, float16_t e) {
    float16_t dc = d - c;
    float16_t cb = c - b;
    float16_t dir_x = d - b;
    float16_t len_x = clamp(abs(dir_x) * Rcp(max(abs(dc), abs(cb))), float16_t(0), float16_t(1));
    dir.x += dir_x * w;
    len += len_x * len_x * w;
    float16_t ec = e - c;
    float16_t ca = c - a;
    float16_t dir_y = e - a;
    float16_t len_y = clamp(abs(dir_y) * Rcp(max(abs(ec), abs(ca))), float16_t(0), float16_t(1));
    dir.y += dir_y * w;
    len += len_y * len_y * w;
}

// One tap of the lobe-shaped kernel, stretched along the edge direction.
void Tap(inout f16vec3 acc, inout float16_t acc_w, f16vec2 off, f16vec2 dir, f16vec2 len2,
         float16_t lob, float16_t clp, f16vec3 c) {
    f16vec2 v = f16vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
    float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    float16_t wb = float16_t(2.0 / 5.0) * d2 - float16_t(1.0);
    float16_t wa = lob * d2 - float16_t(1.0);
    wb *= wb;
    wa *= wa;
    wb = float16_t(25.0 / 16.0) * wb - float16_t(25.0 / 16.0 - 1.0);
    float16_t w = wb * wa;
    acc += c * w;
    acc_w += w;
}

f16vec3 Filter(uvec2 ip) {
    // Texel grid around the sample, f being the texel at or left-above it:
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    vec2 fp = floor(pp);
    pp -= fp;
    vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    f16vec4 bczzR = GatherR(p0), bczzG = GatherG(p0), bczzB = GatherB(p0);
    f16vec4 ijfeR = GatherR(p1), ijfeG = GatherG(p1), ijfeB = GatherB(p1);
    f16vec4 klhgR = GatherR(p2), klhgG = GatherG(p2), klhgB = GatherB(p2);
    f16vec4 zzonR = GatherR(p3), zzonG = GatherG(p3), zzonB = GatherB(p3);
    const float16_t half_ = float16_t(0.5);
    f16vec4 bczzL = bczzB * half_ + (bczzR * half_ + bczzG);
    f16vec4 ijfeL = ijfeB * half_ + (ijfeR * half_ + ijfeG);
    f16vec4 klhgL = klhgB * half_ + (klhgR * half_ + klhgG);
    f16vec4 zzonL = zzonB * half_ + (zzonR * half_ + zzonG);
    float16_t bL = bczzL.x, cL = bczzL.y;
    float16_t iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
    float16_t kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w;
    float16_t oL = zzonL.z, nL = zzonL.w;

    f16vec2 ppf = f16vec2(pp);
    const float16_t one = float16_t(1.0);
    f16vec2 dir = f16vec2(0.0);
    float16_t len = float16_t(0.0);
    SetEdge(dir, len, (one - ppf.x) * (one - ppf.y), bL, eL, fL, gL, jL);
    SetEdge(dir, len, ppf.x * (one - ppf.y), cL, fL, gL, hL, kL);
    SetEdge(dir, len, (one - ppf.x) * ppf.y, fL, iL, jL, kL, nL);
    SetEdge(dir, len, ppf.x * ppf.y, gL, jL, kL, lL, oL);

    f16vec2 dir2 = dir * dir;
    float16_t dir_r = dir2.x + dir2.y;
    bool zero = dir_r < float16_t(1.0 / 32768.0);
    dir_r = zero ? one : inversesqrt(dir_r);
    dir.x = zero ? one : dir.x;
    dir *= dir_r;
    len = len * half_;
    len *= len;
    float16_t stretch = (dir.x * dir.x + dir.y * dir.y) * Rcp(max(abs(dir.x), abs(dir.y)));
    f16vec2 len2 = f16vec2(one + (stretch - one) * len, one - half_ * len);
    float16_t lob = half_ + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    float16_t clp = Rcp(lob);

    f16vec3 f = f16vec3(ijfeR.z, ijfeG.z, ijfeB.z);
    f16vec3 g = f16vec3(klhgR.w, klhgG.w, klhgB.w);
    f16vec3 j = f16vec3(ijfeR.y, ijfeG.y, ijfeB.y);
    f16vec3 k = f16vec3(klhgR.x, klhgG.x, klhgB.x);
    f16vec3 min4 = min(min(f, g), min(j, k));
    f16vec3 max4 = max(max(f, g), max(j, k));

    f16vec3 acc = f16vec3(0.0);
    float16_t acc_w = float16_t(0.0);
    Tap(acc, acc_w, f16vec2(0.0, -1.0) - ppf, dir, len2, lob, clp,
        f16vec3(bczzR.x, bczzG.x, bczzB.x));
    Tap(acc, acc_w, f16vec2(1.0, -1.0) - ppf, dir, len2, lob, clp,
        f16vec3(bczzR.y, bczzG.y, bczzB.y));
    Tap(acc, acc_w, f16vec2(-1.0, 1.0) - ppf, dir, len2, lob, clp,
        f16vec3(ijfeR.x, ijfeG.x, ijfeB.x));
    Tap(acc, acc_w, f16vec2(0.0, 1.0) - ppf, dir, len2, lob, clp, j);
    Tap(acc, acc_w, f16vec2(0.0, 0.0) - ppf, dir, len2, lob, clp, f);
    Tap(acc, acc_w, f16vec2(-1.0, 0.0) - ppf, dir, len2, lob, clp,
        f16vec3(ijfeR.w, ijfeG.w, ijfeB.w));
    Tap(acc, acc_w, f16vec2(1.0, 1.0) - ppf, dir, len2, lob, clp, k);
    Tap(acc, acc_w, f16vec2(2.0, 1.0) - ppf, dir, len2, lob, clp,
        f16vec3(klhgR.y, klhgG.y, klhgB.y));
    Tap(acc, acc_w, f16vec2(2.0, 0.0) - ppf, dir, len2, lob, clp,
        f16vec3(klhgR.z, klhgG.z, klhgB.z));
    Tap(acc, acc_w, f16vec2(1.0, 0.0) - ppf, dir, len2, lob, clp, g);
    Tap(acc, acc_w, f16vec2(1.0, 2.0) - ppf, dir, len2, lob, clp,
        f16vec3(zzonR.z, zzonG.z, zzonB.z));
    Tap(acc, acc_w, f16vec2(0.0, 2.0) - ppf, dir, len2, lob, clp,
        f16vec3(zzonR.w, zzonG.w, zzonB.w));
    // Clamping to the four nearest texels removes ringing.
    return min(max4, max(min4, acc / acc_w));
}

#elif defined(FSR_RCAS)

// The most negative lobe: sharpening beyond it would ring.
const float16_t kRcasLimit = float16_t(0.25 - 1.0 / 16.0);

f16vec3 Load(ivec2 p, ivec2 size) {
    // Loads past the border repeat the edge texel.
    p = clamp(p, ivec2(0), size - 1);
    return f16vec3(texelFetch(sampler2D(InputTexture, InputSampler), p, 0).rgb);
}

f16vec3 Filter(uvec2 ip) {
    //    b
    //  d e f
    //    h
    ivec2 size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    ivec2 sp = ivec2(ip);
    f16vec3 b = Load(sp + ivec2(0, -1), size);
    f16vec3 d = Load(sp + ivec2(-1, 0), size);
    f16vec3 e = Load(sp, size);
    f16vec3 f = Load(sp + ivec2(1, 0), size);
    f16vec3 h = Load(sp + ivec2(0, 1), size);
    f16vec3 mn4 = min(min(b, d), min(f, h));
    f16vec3 mx4 = max(max(b, d), max(f, h));
    const float16_t four = float16_t(4.0);
    // The lobe that takes the ring's darkest or brightest texel to the limit of the range.
    f16vec3 hit_min = min(mn4, e) / max(four * mx4, f16vec3(kTiny));
    f16vec3 hit_max = (f16vec3(1.0) - max(mx4, e)) / min(four * mn4 - four, f16vec3(-kTiny));
    f16vec3 lobe_rgb = max(-hit_min, hit_max);
    float16_t sharpness = unpackFloat2x16(Const0.y).x;
    float16_t lobe = max(-kRcasLimit, min(max(lobe_rgb.r, max(lobe_rgb.g, lobe_rgb.b)),
                                          float16_t(0.0))) * sharpness;
    // The ring's differences to the centre, so that a flat area comes out unchanged.
    f16vec3 ring = (b - e) + (d - e) + (f - e) + (h - e);
    return e + ring * lobe / (four * lobe + float16_t(1.0));
}

#else
#error "build with FSR_EASU or FSR_RCAS"
#endif

void CurrFilter(uvec2 pos) {
    if (any(greaterThanEqual(pos, uvec2(imageSize(OutputTexture))))) {
        return;
    }
    vec3 c = vec3(Filter(pos));
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, ivec2(pos), vec4(c, 1.0));
}

void main() {
    // Each thread filters four pixels 8 apart in a 16 x 16 tile; the 8 x 8 remap keeps
    // neighbouring threads on neighbouring pixels.
    uint a = gl_LocalInvocationID.x;
    uvec2 gxy = uvec2(bitfieldInsert(bitfieldExtract(a, 2, 3), a, 0, 1),
                      bitfieldInsert(bitfieldExtract(a, 3, 3), bitfieldExtract(a, 1, 2), 0, 2)) +
                gl_WorkGroupID.xy * 16u;
    CurrFilter(gxy);
    gxy.x += 8u;
    CurrFilter(gxy);
    gxy.y += 8u;
    CurrFilter(gxy);
    gxy.x -= 8u;
    CurrFilter(gxy);
}
