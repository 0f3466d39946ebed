// D3DX matrix functions in single precision. Matrices are row-major and points are row vectors
// (p' = p * M), so translations sit in the last row.
#include <d3dx9.h>

#include <cmath>

namespace {

D3DXVECTOR3 Subtract(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Dividing by a zero length would fill the result with NaN, so a zero vector comes back as zero
// and callers get a degenerate axis instead.
D3DXVECTOR3 Normalize(const D3DXVECTOR3& v) {
    const float length = std::sqrt(Dot(v, v));
    if (length == 0.0f) return {0.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

}  // namespace

extern "C" {

D3DXMATRIX* WINAPI D3DXMatrixIdentity(D3DXMATRIX* out) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out->m[r][c] = r == c ? 1.0f : 0.0f;
    return out;
}

D3DXMATRIX* WINAPI D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z) {
    D3DXMatrixIdentity(out);
    out->_41 = x;
    out->_42 = y;
    out->_43 = z;
    return out;
}

D3DXMATRIX* WINAPI D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                                       const D3DXVECTOR3* up) {
    const D3DXVECTOR3 zAxis = Normalize(Subtract(*at, *eye));
    // The operand order sets the handedness: up (0,1,0) crossed with forward (0,0,1) gives
    // (1,0,0), right. If up is parallel to the view direction, or eye equals at, this axis is zero
    // and the matrix is singular.
    const D3DXVECTOR3 xAxis = Normalize(Cross(*up, zAxis));
    // No Normalize is needed here, since the cross product of two perpendicular unit vectors
    // already has length 1.
    const D3DXVECTOR3 yAxis = Cross(zAxis, xAxis);
    out->_11 = xAxis.x, out->_12 = yAxis.x, out->_13 = zAxis.x, out->_14 = 0.0f;
    out->_21 = xAxis.y, out->_22 = yAxis.y, out->_23 = zAxis.y, out->_24 = 0.0f;
    out->_31 = xAxis.z, out->_32 = yAxis.z, out->_33 = zAxis.z, out->_34 = 0.0f;
    // The negated dot products move the eye to the origin of view space.
    out->_41 = -Dot(xAxis, *eye), out->_42 = -Dot(yAxis, *eye), out->_43 = -Dot(zAxis, *eye), out->_44 = 1.0f;
    return out;
}

D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fovY, float aspect, float zNear, float zFar) {
    const float yScale = 1.0f / std::tan(fovY / 2.0f);
    const float xScale = yScale / aspect;
    for (auto& row : out->m)
        for (float& value : row) value = 0.0f;
    out->_11 = xScale;
    out->_22 = yScale;
    // With _34 copying view z into w, depth after the divide runs from 0 at zNear to 1 at zFar.
    // For 1 and 101, _33 is 1.01 and _43 is -1.01: z = 101 gives 101 / 101 = 1. Equal planes would
    // divide by zero.
    out->_33 = zFar / (zFar - zNear);
    out->_34 = 1.0f;
    out->_43 = -zNear * zFar / (zFar - zNear);
    return out;
}

D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
    // Built in a local so that out may be the same matrix as a or b.
    D3DXMATRIX product;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            product.m[r][c] =
                a->m[r][0] * b->m[0][c] + a->m[r][1] * b->m[1][c] + a->m[r][2] * b->m[2][c] + a->m[r][3] * b->m[3][c];
    *out = product;
    return out;
}

D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* out, const D3DXMATRIX* m) {
    D3DXMATRIX transposed;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) transposed.m[r][c] = m->m[c][r];
    *out = transposed;
    return out;
}

}  // extern "C"
